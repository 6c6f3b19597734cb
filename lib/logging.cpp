#include "ntfs/logging.h"
