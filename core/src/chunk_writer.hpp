// The pull's local-file work on a thread of its own: creating each file's temporary copy, writing
// its chunks, closing it and renaming it into place, and any other local step that must follow
// them (a take folder completed, a folder's times). The pull's thread queues these steps in the
// copy's order and goes on reading from the phone (the next chunk, and the next file) while they
// are done; it learns each step's outcome in the same order.
//
// Memory is bounded: one ring of kRingBytes that chunks are read into (each takes what it was read
// with, so many small files fit in it at once), and at most kMaxSteps queued steps. A side that
// has to wait for the other waits until half the ring or half the queue is free again, so that
// the two threads do not take turns chunk by chunk.
// After a step fails, the steps behind it leave nothing new in the library: no file is created, no
// chunk written, no task run, and a temporary copy the writer holds is removed when its file is
// closed or given up.
//
// A closed file's data is flushed to the disk before anything renames it: the flushes run on a few
// threads of their own (the disk takes many at once, and the writer goes on meanwhile), and what
// follows a file's close (its move into place) runs once the file is flushed, in the order the
// files were closed. A task that must come after the files closed before it are in place (a take
// completed, a folder's times) runs in that same order, on those threads, while the writer goes
// on with the next files.
//
// A step can be held until release(): one whose effect shows in the library, which must wait for
// something the writer does not know of (the pull's plan). Held steps keep their order among
// themselves, and every task behind one waits too; the moves of the files closed after them do
// not, so the copy goes on meanwhile (those files lie in hidden workspaces, apart from what the
// held steps touch; when a held step fails, they stay there, as after a pull that stopped).
//
// Where the system gives no thread (a process limit), the work is done all the same: without a
// writer thread the pull's thread does each step as it is queued, and without flush threads the
// writer flushes each closed file itself.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common.hpp"
#include "platform/local_file.hpp"

namespace tessolvane_core::pull {

class ChunkWriter {
public:
    static constexpr std::size_t kChunk = 1048576;
    static constexpr std::size_t kRingBytes = 8 * kChunk;
    static constexpr std::size_t kMaxSteps = 1024;
    // Closed files waiting for their flush or their move, at most (each holds its file open).
    static constexpr std::size_t kMaxFlushing = 64;
    static constexpr std::size_t kFlushThreads = 8;
    // Written bytes of one file handed to the disk's write-back at once, so the final flush finds
    // little left to write.
    static constexpr std::uint64_t kWriteBackBytes = 4 * kChunk;

    // What became of one step. `text` is the failure's error, or for a task that succeeded, a
    // warning to show (empty: none).
    struct Outcome {
        enum class Kind { Done, Failed, Skipped } kind = Kind::Done;
        std::string text;
    };
    // A local step that is not a file's own: its error (which fails the pull), or success with an
    // optional warning text.
    using Task = std::function<Outcome()>;

    ChunkWriter() = default;
    ~ChunkWriter();
    ChunkWriter(const ChunkWriter&) = delete;
    ChunkWriter& operator=(const ChunkWriter&) = delete;

    // Steps, done in the order queued; each waits while kMaxSteps are queued.
    void open(const std::filesystem::path& partial);  // creates the file's temporary copy, exclusively
    char* next_buffer(std::size_t len);                // room for the next chunk, `len` <= kChunk bytes
    void write(std::uint32_t len);                     // writes that room's first `len` bytes
    // Closes the file (removes it after a failure) once its data is flushed: one outcome, the
    // flush's or the close's error. With `then`, `then` runs once the file is flushed and closed
    // (in the order files were closed; not after a failure): a second outcome, its own. With
    // `held`, `then` is held until release().
    void close(Task then = {}, bool held = false);
    void abandon();                                    // closes and removes the file
    // With `after_files`, the task runs once every file closed before it is flushed and its `then`
    // has run, and before the `then` of any file closed after it unless it waits behind a held
    // step. A `held` task runs so too, once release() was called.
    void run(Task task, bool after_files = false, bool held = false);
    // Lets the held steps run, and every later one as it comes (without holding it).
    void release();

    // The outcome of the oldest step not yet collected: nullopt when it is not done yet (or nothing
    // is queued) and `wait` is false; with `wait` it waits for it (nullopt only when nothing is
    // queued). A held step's outcome comes once it was released.
    std::optional<Outcome> next_outcome(bool wait);
    // Waits until every queued step is done (their outcomes stay to be collected). Steps still
    // held once all the others are done are released when `until_release` has returned.
    void drain(const std::function<void()>& until_release = {});

private:
    struct Step {
        enum class Kind { Open, Write, Close, Abandon, Task } kind;
        std::filesystem::path path;
        std::uint32_t len = 0;
        std::size_t offset = 0;  // Write: where the chunk lies in the ring
        std::size_t freed = 0;   // Write: ring bytes given back once written (the chunk and a gap before it)
        Task task;               // Task: the task; Close: what follows the flush
        bool after_files = false;
        bool held = false;
        std::uint64_t seq = 0;   // the step's place in the order of all steps
    };
    // An outcome's place: filled in by the writer, or later by a flush thread.
    struct Slot {
        bool ready = false;
        Outcome outcome;
    };
    // A closed file on its way to the disk, and what follows it; or, without a file, a task that
    // runs after the files closed before it.
    struct Flushing {
        std::uint64_t seq = 0;
        bool has_file = true;
        platform::LocalFile file;
        std::filesystem::path partial;
        Task then;
        Slot* flush_slot = nullptr;
        Slot* then_slot = nullptr;  // none without `then`
        bool held = false;          // `then` (or the task) waits for release()
        bool flushed = false;
        std::string error;          // the flush's or close's error
    };

    void push(Step step);
    // Does the step at the queue's front and takes it off. Under the lock.
    void do_front(std::unique_lock<std::mutex>& lock);
    // Where a chunk of `len` bytes can start in the ring, and the unused end it skips; none when
    // there is no room.
    std::optional<std::pair<std::size_t, std::size_t>> room(std::size_t len) const;
    void work();
    // Does one step; fills `slot` (and the one after it, for a Close with `then`) unless the step
    // is handed on to the flush threads, which fill them later. Under the lock on entry and exit.
    void perform(Step& step, std::unique_lock<std::mutex>& lock);
    Outcome perform_unlocked(Step& step, bool failed_before);
    void flush_work();
    // Flushes and closes the next file waiting for it, then finishes what is ready. Under the lock.
    void flush_next(std::unique_lock<std::mutex>& lock);
    // Runs the `then` of the oldest closed files that are flushed, in order, and the held steps
    // once released; sets aside the steps that must wait for release(). Under the lock.
    void finish_flushed(std::unique_lock<std::mutex>& lock);
    // Fills in the outcomes of one flushed job (running its `then` or task unless a failure came
    // before it). Under the lock on entry and exit.
    void finish_one(Flushing& job, std::unique_lock<std::mutex>& lock);
    // Whether the flushed job at the front must wait for release(). Under the lock.
    bool must_hold(const Flushing& job) const;
    bool held_ready() const { return released_ && !held_.empty() && !finishing_; }  // under the lock
    void fill(Slot* slot, Outcome out);  // under the lock
    bool failed_before(std::uint64_t seq) const { return failed_at_ < seq; }  // under the lock
    void fail_at(std::uint64_t seq) {                                         // under the lock
        if (seq < failed_at_) failed_at_ = seq;
    }

    std::vector<char> ring_;
    std::size_t head_ = 0;  // where the next chunk starts
    std::size_t tail_ = 0;  // where the oldest chunk not yet written starts
    std::size_t used_ = 0;  // bytes from tail_ to head_
    std::pair<std::size_t, std::size_t> offered_{0, 0};  // next_buffer's answer: start, skipped end

    mutable std::mutex mutex_;
    // Each side waits on its own: the pull's thread on cv_ (room in the ring or the queue, an
    // outcome, the end), the writer on work_cv_ (a step, room among the closed files), the flush
    // threads on flush_cv_ (a file to flush, held steps released), so that a wake-up reaches only
    // the threads that can go on.
    std::condition_variable cv_;
    std::condition_variable work_cv_;
    std::condition_variable flush_cv_;
    std::deque<Step> queue_;        // steps not yet done
    std::deque<Slot> outcomes_;     // outcomes not yet collected, in step order (addresses stay)
    std::uint64_t next_seq_ = 0;
    std::uint64_t failed_at_ = UINT64_MAX;  // the first failed step's seq
    bool stop_ = false;
    bool inline_ = false;  // no writer thread could be started: push() does the steps
    std::thread thread_;

    // Closed files not yet in place, in the order closed; those not yet taken for their flush.
    std::deque<std::unique_ptr<Flushing>> flushing_;
    std::deque<Flushing*> to_flush_;
    bool finishing_ = false;  // a thread is running `then`s
    bool flush_stop_ = false;
    bool no_more_threads_ = false;  // starting a flush thread failed: no more are tried
    std::vector<std::thread> flush_threads_;
    // Flushed jobs set aside until release(), in order; and whether it came.
    std::deque<std::unique_ptr<Flushing>> held_;
    bool released_ = false;

    // The writer thread's own state.
    platform::LocalFile file_;
    std::filesystem::path partial_;
    bool created_ = false;
    std::uint64_t unflushed_ = 0;  // written bytes not yet handed to the write-back
};

}  // namespace tessolvane_core::pull
