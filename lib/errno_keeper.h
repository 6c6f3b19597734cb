// Keeps errno across clean-up calls that may change it: the failure a caller sees is the one
// that started the clean-up.
#ifndef NTFS_LIB_ERRNO_KEEPER_H
#define NTFS_LIB_ERRNO_KEEPER_H

#include <cerrno>

class ErrnoKeeper {
public:
	ErrnoKeeper() : err_(errno) {}
	~ErrnoKeeper() { errno = err_; }
	ErrnoKeeper(const ErrnoKeeper &) = delete;
	ErrnoKeeper &operator=(const ErrnoKeeper &) = delete;

private:
	int err_;
};

#endif
