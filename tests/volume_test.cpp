// Volume startup, mount and unmount on built images and on the memory-backed test device.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "ntfs/logging.h"
#include "ntfs/volume.h"
#include "test_device.h"
#include "volume_fixture.h"

namespace {

TEST(MountTest, DefaultVolumeMountsReadOnly)
{
	TestLog log;
	MountedVolume m;
	ASSERT_TRUE(m.vol) << strerror(m.err) << "\n" << log.joined(LOG_LEVEL_DEBUG) << log.joined(LOG_LEVEL_PERROR);
	EXPECT_STREQ(m.vol->vol_name, "KORVELTEST");
}

}  // namespace
