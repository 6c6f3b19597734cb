// The read path shared by the attribute read and the compressed reader: the forms of their calls
// that carry a read's options (ntfs_read_options) down to every lookup the read makes.
#ifndef NTFS_ATTRIB_INTERNAL_H
#define NTFS_ATTRIB_INTERNAL_H

#include <cstdint>

#include "ntfs/attrib.h"
#include "ntfs/runlist.h"

// ntfs_attr_find_vcn for a read with opts (NULL: the defaults): when it may not map, a run not
// decoded yet sets opts->stopped_at_mapping and fails with EAGAIN instead.
runlist_element *ntfs_attr_find_vcn(ntfs_attr *na, VCN vcn, ntfs_read_options *opts);
// ntfs_compressed_attr_pread for a read with opts (NULL: the defaults).
int64_t ntfs_compressed_attr_pread(ntfs_attr *na, int64_t pos, int64_t count, void *b,
                                   ntfs_read_options *opts);

#endif
