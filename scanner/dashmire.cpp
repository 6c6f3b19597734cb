// dashmire: the damage scanner's entry.
#include "front.h"

int main(int argc, char **argv)
{
	return dashmire_main(argc, argv);
}
