// A stand-in for korvel in the scanner's tests: appends its arguments (and on Windows its raw
// command line) to korvel-args.txt in the current directory, then copies korvel-payload from
// there to the file given with -o, as a rescue would fill it.
#include <cstdio>
#include <cstring>
#ifdef _WIN32
#include <windows.h>
#endif

int main(int argc, char **argv)
{
	FILE *rec = fopen("korvel-args.txt", "ab");
	if (!rec)
		return 3;
#ifdef _WIN32
	fprintf(rec, "cmdline=%s\n", GetCommandLineA());
#endif
	for (int i = 0; i < argc; i++)
		fprintf(rec, "arg=%s\n", argv[i]);
	fclose(rec);
	const char *out = nullptr;
	for (int i = 1; i + 1 < argc; i++)
		if (strcmp(argv[i], "-o") == 0)
			out = argv[i + 1];
	FILE *in = fopen("korvel-payload", "rb");
	if (!out || !in)
		return 1;
	FILE *o = fopen(out, "wb");
	if (!o)
		return 1;
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), in)) > 0)
		fwrite(buf, 1, n, o);
	fclose(o);
	fclose(in);
	return 0;
}
