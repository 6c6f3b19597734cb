// The scanner's host rules that hold on both targets (see scanhost.h).
#include "scanhost.h"

#include <cctype>

std::string scanhost_command_line(const std::vector<std::string> &argv)
{
	std::string line;
	for (size_t i = 0; i < argv.size(); i++) {
		const std::string &a = argv[i];
		bool bare = i == 0 || a.rfind("-", 0) == 0 || a.rfind("\\\\.\\", 0) == 0;
		if (i)
			line += ' ';
		line += bare ? a : "\"" + a + "\"";
	}
	return line;
}

bool scanhost_drive_volume(const char *full, std::string &device, std::string &inner)
{
	// A network path (\\server\share\...) or any other form without a drive letter names no
	// device the tool can open.
	if (!isalpha((unsigned char)full[0]) || full[1] != ':')
		return false;
	device = std::string("\\\\.\\") + full[0] + ":";
	inner = full + 2;
	for (char &c : inner)
		if (c == '\\')
			c = '/';
	return true;
}
