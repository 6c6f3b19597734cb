// The process's decode pool on its own: every job handed over runs once, on workers as well as on
// the opening thread; a batch left open is finished when its holder goes, before the data its
// jobs use is gone (the sanitizer build would see a late job); a second holder finds the pool
// taken and runs its jobs itself.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "../lib/pool.h"

namespace {

struct counts {
	std::vector<std::atomic<int>> runs;
	std::thread::id opener;
	std::atomic<int> on_opener{0};
	explicit counts(size_t n) : runs(n), opener(std::this_thread::get_id()) {}
};

void count_job(void *ctx, uint32_t i)
{
	auto *c = static_cast<counts *>(ctx);
	// A little work, so that workers get to take some.
	volatile uint64_t x = i;
	for (int k = 0; k < 20000; k++)
		x = x * 6364136223846793005ull + 1;
	c->runs[i]++;
	if (std::this_thread::get_id() == c->opener)
		c->on_opener++;
}

class Pool : public ::testing::Test {
protected:
	void SetUp() override { ntfs_pool_set_workers(3); }
	void TearDown() override { ntfs_pool_set_workers(0); }
};

TEST_F(Pool, EveryJobRunsOnceBatchAfterBatch)
{
	uint64_t before = ntfs_pool_jobs_on_workers();
	constexpr uint32_t JOBS = 64;
	for (int batch = 0; batch < 50; batch++) {
		counts c(JOBS);
		{
			ntfs_pool_batch b(count_job, &c);
			ASSERT_EQ(b.workers(), 3u);
			b.begin();
			for (uint32_t i = 0; i < JOBS; i++)
				b.hand_over();
			b.finish();
		}
		for (uint32_t i = 0; i < JOBS; i++)
			ASSERT_EQ(c.runs[i].load(), 1) << "batch " << batch << ", job " << i;
	}
	EXPECT_GT(ntfs_pool_jobs_on_workers(), before) << "no job ran on a worker";
}

TEST_F(Pool, AnOpenBatchIsFinishedWhenItsHolderGoes)
{
	for (int round = 0; round < 50; round++) {
		auto c = std::make_unique<counts>(32);
		{
			ntfs_pool_batch b(count_job, c.get());
			b.begin();
			for (uint32_t i = 0; i < 32; i++)
				b.hand_over();
		}
		for (uint32_t i = 0; i < 32; i++)
			ASSERT_EQ(c->runs[i].load(), 1) << "round " << round << ", job " << i;
	}
}

TEST_F(Pool, ASecondHolderRunsItsJobsItself)
{
	counts first(8), second(8);
	ntfs_pool_batch a(count_job, &first);
	ASSERT_GT(a.workers(), 0u);
	ntfs_pool_batch b(count_job, &second);
	EXPECT_EQ(b.workers(), 0u);
	b.begin();
	for (uint32_t i = 0; i < 8; i++)
		b.hand_over();
	b.finish();
	EXPECT_EQ(second.on_opener.load(), 8);
	for (uint32_t i = 0; i < 8; i++)
		EXPECT_EQ(second.runs[i].load(), 1);
}

}  // namespace
