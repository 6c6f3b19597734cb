// The process's decode workers (see pool.h): one set of threads for the whole process, taken by
// one batch at a time, joined when the process exits or a test changes their number.
#include "pool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Besides the thread that opens a batch: decoding is memory-bound past a few threads.
constexpr unsigned MAX_WORKERS = 3;
// Batches and jobs follow one another closely while a file is read, so a thread waits for the
// next (and the opener for the last job) spinning this long before it sleeps.
constexpr std::chrono::microseconds SPIN_TIME{200};

class pool {
public:
	~pool() { stop(); }

	// The workers for a batch of the calling thread, started on first use; 0 when there are
	// none or another thread holds the pool. A nonzero result holds it until release().
	unsigned acquire()
	{
		if (!take())
			return 0;
		if (!started_) {
			started_ = true;
			start();
		}
		if (threads_.empty()) {
			release();
			return 0;
		}
		return static_cast<unsigned>(threads_.size());
	}
	void release() { held_.store(false, std::memory_order_release); }

	void set_workers(unsigned n)
	{
		while (!take())
			std::this_thread::yield();
		stop();
		want_ = n;
		started_ = false;
		release();
	}
	uint64_t jobs_on_workers() const { return on_workers_.load(std::memory_order_relaxed); }

	void begin(ntfs_pool_job *run, void *ctx)
	{
		run_ = run;
		ctx_ = ctx;
		next_.store(0, std::memory_order_relaxed);
		ready_.store(0, std::memory_order_relaxed);
		closed_.store(false, std::memory_order_relaxed);
		busy_.store(static_cast<unsigned>(threads_.size()), std::memory_order_relaxed);
		std::lock_guard<std::mutex> lock(m_);
		generation_.fetch_add(1, std::memory_order_release);
		notify_locked();
	}
	void hand_over()
	{
		ready_.fetch_add(1, std::memory_order_release);
		std::lock_guard<std::mutex> lock(m_);
		notify_locked();
	}
	void finish()
	{
		{
			std::lock_guard<std::mutex> lock(m_);
			closed_.store(true, std::memory_order_release);
			notify_locked();
		}
		while (run_one()) {
		}
		auto done = [this] { return busy_.load(std::memory_order_acquire) == 0; };
		if (spin(done))
			return;
		std::unique_lock<std::mutex> lock(m_);
		opener_sleeps_ = true;
		done_.wait(lock, done);
		opener_sleeps_ = false;
	}

private:
	// A flag rather than a mutex: a second batch of the same thread finds it taken, not a
	// mutex it already holds.
	bool take()
	{
		bool expected = false;
		return held_.compare_exchange_strong(expected, true, std::memory_order_acquire);
	}
	void start()
	{
		unsigned want = want_;
		if (!want) {
			unsigned cpus = std::thread::hardware_concurrency();
			want = cpus < 2 ? 0 : cpus - 1 < MAX_WORKERS ? cpus - 1 : MAX_WORKERS;
		}
		// As many as can be had; none is no error (the opener then runs every job).
		try {
			while (threads_.size() < want)
				threads_.emplace_back(&pool::work, this);
		} catch (...) {
		}
	}
	// Every wait of a worker sees this, inside a batch too: a batch left open then has its
	// remaining jobs run by its opener in finish().
	void stop()
	{
		{
			std::lock_guard<std::mutex> lock(m_);
			stop_.store(true, std::memory_order_release);
			wake_.notify_all();
			done_.notify_all();
		}
		for (std::thread &t : threads_)
			t.join();
		threads_.clear();
		stop_.store(false, std::memory_order_relaxed);
	}
	bool stopping() const { return stop_.load(std::memory_order_acquire); }

	// Whether ready() came true within SPIN_TIME.
	template <class F> static bool spin(F ready)
	{
		auto until = std::chrono::steady_clock::now() + SPIN_TIME;
		for (;;) {
			if (ready())
				return true;
			if (std::chrono::steady_clock::now() > until)
				return false;
			std::this_thread::yield();
		}
	}
	void notify_locked()
	{
		if (sleepers_)
			wake_.notify_all();
	}
	// Takes one job handed over and not taken yet and runs it; false when there is none.
	bool run_one()
	{
		uint32_t i = next_.load(std::memory_order_relaxed);
		do {
			if (i >= ready_.load(std::memory_order_acquire))
				return false;
		} while (!next_.compare_exchange_weak(i, i + 1, std::memory_order_acq_rel));
		run_(ctx_, i);
		return true;
	}
	bool job_waiting() const
	{
		return next_.load(std::memory_order_acquire) < ready_.load(std::memory_order_acquire);
	}
	// Sleeps until ready() holds, after spinning a little.
	template <class F> void wait_for(F ready)
	{
		if (spin(ready))
			return;
		std::unique_lock<std::mutex> lock(m_);
		sleepers_++;
		wake_.wait(lock, ready);
		sleepers_--;
	}
	void work()
	{
		uint64_t seen = 0;
		for (;;) {
			wait_for([&] {
				return stopping() || generation_.load(std::memory_order_acquire) != seen;
			});
			if (stopping()) {
				// A batch begun and not joined yet still counts this worker as busy.
				if (generation_.load(std::memory_order_acquire) != seen)
					leave_batch();
				return;
			}
			seen = generation_.load(std::memory_order_acquire);
			// Until the batch is closed and every job taken, or the pool stops.
			uint64_t ran = 0;
			for (;;) {
				if (run_one()) {
					ran++;
					continue;
				}
				if ((closed_.load(std::memory_order_acquire) && !job_waiting()) || stopping())
					break;
				wait_for([this] {
					return job_waiting() || closed_.load(std::memory_order_acquire) ||
					       stopping();
				});
			}
			// Counted once a batch, off the shared line the jobs are taken from.
			on_workers_.fetch_add(ran, std::memory_order_relaxed);
			leave_batch();
		}
	}
	void leave_batch()
	{
		if (busy_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
			std::lock_guard<std::mutex> lock(m_);
			if (opener_sleeps_)
				done_.notify_one();
		}
	}

	std::atomic<bool> held_{false};  // by the ntfs_pool_batch using the pool
	bool started_ = false;
	unsigned want_ = 0;
	std::mutex m_;
	std::condition_variable wake_, done_;
	std::vector<std::thread> threads_;
	// Set by begin before the generation moves on, read by the workers only after it has; a new
	// batch begins only when every worker is done with the last one.
	ntfs_pool_job *run_ = nullptr;
	void *ctx_ = nullptr;
	std::atomic<uint32_t> next_{0};   // jobs taken
	std::atomic<uint32_t> ready_{0};  // jobs handed over
	std::atomic<bool> closed_{false};
	std::atomic<unsigned> busy_{0};   // workers not yet done with this batch
	std::atomic<uint64_t> generation_{0};
	std::atomic<bool> stop_{false};
	std::atomic<uint64_t> on_workers_{0};
	int sleepers_ = 0;            // under m_
	bool opener_sleeps_ = false;  // under m_
};

pool &process_pool()
{
	static pool p;
	return p;
}

}  // namespace

ntfs_pool_batch::ntfs_pool_batch(ntfs_pool_job *run, void *ctx)
    : run_(run), ctx_(ctx), workers_(process_pool().acquire())
{
}

ntfs_pool_batch::~ntfs_pool_batch()
{
	finish();
	if (workers_)
		process_pool().release();
}

void ntfs_pool_batch::begin()
{
	if (open_)
		finish();
	open_ = true;
	handed_ = 0;
	if (workers_)
		process_pool().begin(run_, ctx_);
}

void ntfs_pool_batch::hand_over()
{
	if (workers_)
		process_pool().hand_over();
	else
		run_(ctx_, handed_++);
}

void ntfs_pool_batch::finish()
{
	if (!open_)
		return;
	open_ = false;
	if (workers_)
		process_pool().finish();
}

void ntfs_pool_set_workers(unsigned n)
{
	process_pool().set_workers(n);
}

uint64_t ntfs_pool_jobs_on_workers(void)
{
	return process_pool().jobs_on_workers();
}
