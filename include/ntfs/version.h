// The library's version text.
#ifndef NTFS_VERSION_H
#define NTFS_VERSION_H

// "current:revision:age" of libmerrow; a constant.
const char *ntfs_library_version(void);

#endif
