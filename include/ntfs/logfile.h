// Journal ($LogFile) and hibernation checks of read-write mounts.
#ifndef NTFS_LOGFILE_H
#define NTFS_LOGFILE_H

struct ntfs_volume;
struct ntfs_attr;
struct ntfs_inode;
struct RESTART_PAGE_HEADER;

// 0 when the journal may be written to; -1 with EIO or EOPNOTSUPP.
int ntfs_volume_check_logfile(ntfs_volume *vol);
// 1 when the journal is consistent or empty, else 0. *rp, when rp is given, receives a heap copy
// of the chosen restart page (caller frees); it is not set for an empty journal.
int ntfs_check_logfile(ntfs_attr *log_na, RESTART_PAGE_HEADER **rp);
// 1 when the journal is empty or rp records a clean shutdown, else 0.
int ntfs_is_logfile_clean(ntfs_attr *log_na, RESTART_PAGE_HEADER *rp);
// 0 when no hibernated system is found; -1 with errno (EPERM: hibernated).
int ntfs_volume_check_hiberfile(ntfs_volume *vol);
// The open inode of "hiberfil.sys" in the root directory, or NULL with errno (ENOENT: none).
ntfs_inode *ntfs_hiberfile_open(ntfs_volume *vol);

#endif
