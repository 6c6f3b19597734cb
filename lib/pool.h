// The process's decode workers: threads that run the jobs of one batch at a time through a
// callback, the thread that opened the batch running what no worker took. The pool knows nothing
// of what a job is; it is started on the first batch and joined when the process exits.
#ifndef NTFS_POOL_H
#define NTFS_POOL_H

#include <cstdint>

// Runs job number `job` of the batch whose context is ctx. Called on a worker or on the thread
// that opened the batch, never twice for one job; it must not log.
typedef void ntfs_pool_job(void *ctx, uint32_t job);

// The process's pool held for batches of jobs 0, 1, 2, ... handed to the workers one by one as
// they are made ready, one batch open at a time. A batch still open when the holder goes is
// finished then, on every path, so that no worker runs a job of it after its data is gone.
class ntfs_pool_batch {
public:
	// Takes the process's pool, starting its workers on first use. workers() is 0 when none can
	// be had (one processor, no thread, or the pool held on another thread): every job then
	// runs as it is handed over.
	ntfs_pool_batch(ntfs_pool_job *run, void *ctx);
	~ntfs_pool_batch();
	ntfs_pool_batch(const ntfs_pool_batch &) = delete;
	ntfs_pool_batch &operator=(const ntfs_pool_batch &) = delete;

	unsigned workers() const { return workers_; }
	bool open() const { return open_; }
	// Opens a batch: no job handed over yet, the next one handed over is job 0.
	void begin();
	// The next job of the open batch is ready to run.
	void hand_over();
	// No more jobs: runs those no worker took and returns when every job handed over has run.
	void finish();

private:
	ntfs_pool_job *run_;
	void *ctx_;
	unsigned workers_;
	bool open_ = false;
	uint32_t handed_ = 0;  // jobs handed over in this batch, when there are no workers
};

// Test hooks. The number of workers a pool starts (0: one fewer than the processors, at most 3);
// the threads running now are joined and the next batch starts the new number. Not while a batch
// is open.
void ntfs_pool_set_workers(unsigned n);
// Jobs run on a worker thread, not on the thread that opened their batch, since the start.
uint64_t ntfs_pool_jobs_on_workers(void);

#endif
