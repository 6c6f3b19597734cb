// dashmire's front end: the command line, the log file and the run after the dialog.
#ifndef DASHMIRE_FRONT_H
#define DASHMIRE_FRONT_H

constexpr const char *DASHMIRE_USAGE =
	"Usage: dashmire [-a] [-d] [-e] [-r [-f] [-s [-n]]] path\n\nOptions:\n\t-a\tScan all files "
	"including uncompressed files.\n\t-d\tReport compression directories.\n\t-e\tExact mode.\n\t-f\t"
	"Force rename and overwrite.\n\t-n\tNo backup file.\n\t-r\tTry to rescue files.\n\t-s\tSwap "
	"rescued file for original.\n";

// The status when "00check.log" cannot be created; nothing is scanned then.
constexpr int DASHMIRE_LOG_FAILED = 2;

// The whole program: 0 after a command-line run, the dialog's result after the dialog.
int dashmire_main(int argc, char **argv);

#endif
