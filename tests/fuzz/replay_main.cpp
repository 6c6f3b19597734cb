// A plain main for the fuzz targets, for builds without libFuzzer (native, sanitizers, Windows):
// runs the target once on every file named, and on every file of every directory named, in
// name order (names starting with a dot are skipped). Exits 0 when every input ran to completion; a fault ends the process as it would
// under libFuzzer.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_common.h"

namespace {

bool replay_file(const std::filesystem::path &p)
{
	std::ifstream in(p, std::ios::binary);
	if (!in) {
		fprintf(stderr, "cannot read %s\n", p.string().c_str());
		return false;
	}
	std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	// Copied into a buffer of exactly its size, so that a read past the input is seen.
	std::vector<uint8_t> exact(data);
	LLVMFuzzerTestOneInput(exact.empty() ? nullptr : exact.data(), exact.size());
	return true;
}

}  // namespace

int main(int argc, char **argv)
{
	int ran = 0;
	bool ok = true;
	for (int i = 1; i < argc; i++) {
		std::filesystem::path arg(argv[i]);
		std::error_code ec;
		if (std::filesystem::is_directory(arg, ec)) {
			std::vector<std::filesystem::path> files;
			for (const auto &e : std::filesystem::directory_iterator(arg, ec))
				if (e.is_regular_file() && e.path().filename().string()[0] != '.')
					files.push_back(e.path());
			std::sort(files.begin(), files.end());
			for (const auto &f : files)
				ok = replay_file(f) && ok, ran++;
		} else if (std::filesystem::exists(arg, ec)) {
			ok = replay_file(arg) && ok, ran++;
		} else {
			fprintf(stderr, "no such input: %s\n", argv[i]);
			ok = false;
		}
	}
	fprintf(stderr, "replayed %d inputs\n", ran);
	return ok ? 0 : 1;
}
