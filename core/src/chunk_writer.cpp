/*
 * Carries a step through up to three stages: push() numbers and queues it, the writer thread does
 * it or hands it on, and a flush thread finishes closed files and ordered tasks. A step's outcome
 * slot is made when the writer takes the step up, so outcomes keep step order even when they are
 * filled out of order. mutex_ guards the queue, the slots and the job lists, and is let go around
 * disk work and tasks. A failure is kept as the lowest failed seq, which other steps compare with
 * their own.
 */
#include "chunk_writer.hpp"

#include <system_error>
#include <utility>

namespace tessolvane_core::pull {

using Kind = ChunkWriter::Outcome::Kind;

// The writer is joined first, so that from then on no job or flush thread is added and this thread
// may touch file_ and created_ itself.
ChunkWriter::~ChunkWriter() {
    if (thread_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        work_cv_.notify_all();
        thread_.join();
    }
    // Closed files still on their way are finished (a pull that stopped on an exception leaves
    // their moves out: its files stay temporary), then the flush threads end.
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Puts every seq from 1 up behind a failure, so follow-ups not yet started are skipped
        // instead of run. Setting released_ as well lets the held jobs leave held_, which the wait
        // below needs.
        fail_at(0);
        released_ = true;
        if (flush_threads_.empty()) {
            finish_flushed(lock);
        } else {
            flush_cv_.notify_all();
        }
        cv_.wait(lock, [this] { return flushing_.empty() && held_.empty(); });
        flush_stop_ = true;
    }
    flush_cv_.notify_all();
    for (auto& t : flush_threads_) t.join();
    // A copy the pull left unfinished (it stopped on an exception) is not left behind.
    if (created_) {
        (void)file_.close();
        (void)platform::remove_file(partial_);
    }
}

void ChunkWriter::push(Step step) {
    if (!thread_.joinable() && !inline_) {
        try {
            thread_ = std::thread([this] { work(); });
        } catch (const std::system_error&) {
            // No thread to be had: the steps are done here, each as it comes.
            inline_ = true;
        }
    }
    bool idle = false;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // A full queue of 1024 steps is waited on until 512 are left, not just until one is done.
        if (queue_.size() >= kMaxSteps) cv_.wait(lock, [this] { return queue_.size() <= kMaxSteps / 2; });
        // The writer waits only on an empty queue: a step behind others needs no wake-up.
        idle = queue_.empty();
        // Numbered under the same lock as the push_back, so seq order is queue order; the failure
        // checks rely on that.
        step.seq = next_seq_++;
        queue_.push_back(std::move(step));
        if (inline_) {
            while (!queue_.empty()) do_front(lock);
            return;
        }
    }
    if (idle) work_cv_.notify_one();
}

void ChunkWriter::open(const std::filesystem::path& partial) { push({Step::Kind::Open, partial, 0, 0, 0, {}}); }

// A chunk is never split across the ring's end. With head_ at 7.5 MiB, tail_ at 3 MiB and a 1 MiB
// chunk, only 0.5 MiB is left at the end, so the answer is start 0 with 0.5 MiB skipped.
std::optional<std::pair<std::size_t, std::size_t>> ChunkWriter::room(std::size_t len) const {
    using Room = std::pair<std::size_t, std::size_t>;
    if (used_ == 0) return Room{0, 0};
    if (head_ > tail_) {
        if (kRingBytes - head_ >= len) return Room{head_, 0};
        if (tail_ >= len) return Room{0, kRingBytes - head_};
        return std::nullopt;
    }
    if (head_ < tail_ && tail_ - head_ >= len) return Room{head_, 0};
    return std::nullopt;  // head_ == tail_ with bytes in use: full
}

char* ChunkWriter::next_buffer(std::size_t len) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (ring_.empty()) ring_.assign(kRingBytes, 0);
    // The wait always can end: once the writer has emptied the ring, used_ is 0 and room() offers
    // the start.
    if (!room(len)) cv_.wait(lock, [&] { return used_ <= kRingBytes / 2 && room(len); });
    // Kept for the write() that follows. Nothing is reserved until then, so each next_buffer()
    // must be paired with its write() before the next one.
    offered_ = *room(len);
    return ring_.data() + offered_.first;
}

void ChunkWriter::write(std::uint32_t len) {
    Step step{Step::Kind::Write, {}, len, 0, 0, {}};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        step.offset = offered_.first;
        // The skipped end is charged to the chunk that wrapped: 0.5 MiB skipped plus a 1 MiB chunk
        // adds 1.5 MiB to used_, and do_front() gives back the same amount.
        step.freed = offered_.second + len;
        if (used_ == 0) tail_ = step.offset;  // the ring was empty: this chunk is the oldest
        used_ += step.freed;
        head_ = (offered_.first + len) % kRingBytes;
    }
    push(std::move(step));
}

void ChunkWriter::close(Task then, bool held) {
    Step step{Step::Kind::Close, {}, 0, 0, 0, std::move(then)};
    step.held = held;
    push(std::move(step));
}
void ChunkWriter::abandon() { push({Step::Kind::Abandon, {}, 0, 0, 0, {}}); }
void ChunkWriter::run(Task task, bool after_files, bool held) {
    Step step{Step::Kind::Task, {}, 0, 0, 0, std::move(task)};
    // Only a step that becomes a flush job can be set aside, so a held task must take the
    // after_files path.
    step.after_files = after_files || held;
    step.held = held;
    push(std::move(step));
}

void ChunkWriter::release() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (released_) return;
    released_ = true;
    if (held_.empty()) return;
    if (!flush_threads_.empty()) {
        flush_cv_.notify_one();
    } else {
        finish_flushed(lock);  // no flush thread: here (or by the writer, if it is finishing)
    }
}

std::optional<ChunkWriter::Outcome> ChunkWriter::next_outcome(bool wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto front_ready = [this] { return !outcomes_.empty() && outcomes_.front().ready; };
    // Both queues are tested because a step still in queue_ has no slot yet. A held step at the
    // front keeps a waiting caller here until release().
    if (wait) cv_.wait(lock, [&] { return front_ready() || (outcomes_.empty() && queue_.empty()); });
    if (!front_ready()) return std::nullopt;
    Outcome out = std::move(outcomes_.front().outcome);
    outcomes_.pop_front();
    return out;
}

void ChunkWriter::drain(const std::function<void()>& until_release) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return queue_.empty() && flushing_.empty(); });
    if (!held_.empty() && !released_) {
        // The callback runs without the lock, and release() takes mutex_ itself, which would
        // deadlock if it were still held here.
        lock.unlock();
        if (until_release) until_release();
        release();
        lock.lock();
    }
    cv_.wait(lock, [this] { return queue_.empty() && flushing_.empty() && held_.empty(); });
}

void ChunkWriter::fill(Slot* slot, Outcome out) {
    slot->outcome = std::move(out);
    slot->ready = true;
}

void ChunkWriter::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        work_cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        // stop_ is looked at before the queue, so steps still queued at destruction are not done.
        if (stop_) return;
        do_front(lock);
    }
}

void ChunkWriter::do_front(std::unique_lock<std::mutex>& lock) {
    // The step stays at the queue's front while it runs, so an empty queue means all done.
    Step& step = queue_.front();
    perform(step, lock);
    if (step.kind == Step::Kind::Write) {
        // Given back only after the step is done, since the file write reads the ring without the
        // lock and next_buffer() could otherwise hand out the same bytes.
        used_ -= step.freed;
        tail_ = (step.offset + step.len) % kRingBytes;
    }
    queue_.pop_front();
    cv_.notify_all();
}

void ChunkWriter::perform(Step& step, std::unique_lock<std::mutex>& lock) {
    // Pushing to or popping from the ends of a deque leaves its other elements in place, so this
    // pointer stays good until the slot is filled; an unfilled slot is not collected.
    Slot* slot = &outcomes_.emplace_back();
    const bool hand_on_file = step.kind == Step::Kind::Close && created_ && !failed_before(step.seq);
    if (hand_on_file || (step.kind == Step::Kind::Task && step.after_files)) {
        // The file (or the task) goes to the flush threads; its outcomes come from there.
        auto job = std::make_unique<Flushing>();
        job->seq = step.seq;
        job->has_file = hand_on_file;
        job->held = step.held;
        job->then = std::move(step.task);
        job->flush_slot = slot;
        if (hand_on_file) {
            // Moving the file out frees file_ for the next Open while this one is still being
            // flushed.
            job->file = std::move(file_);
            job->partial = partial_;
            if (job->then) job->then_slot = &outcomes_.emplace_back();
            created_ = false;  // complete: from here on what follows the flush owns the name
            unflushed_ = 0;
        }
        // Held jobs have moved to held_ and do not count here, so waiting for release() does not
        // use up these places.
        work_cv_.wait(lock, [this] { return flushing_.size() < kMaxFlushing; });
        to_flush_.push_back(job.get());
        flushing_.push_back(std::move(job));
        // Threads are added one per job handed on, and only while there are fewer of them than
        // jobs in flushing_, up to kFlushThreads.
        if (!no_more_threads_ && flush_threads_.size() < kFlushThreads && flush_threads_.size() < flushing_.size()) {
            try {
                flush_threads_.reserve(kFlushThreads);
                flush_threads_.emplace_back([this] { flush_work(); });
            } catch (const std::system_error&) {
                no_more_threads_ = true;  // those running do the work; with none, the writer does
            }
        }
        if (flush_threads_.empty()) {
            flush_next(lock);
        } else {
            flush_cv_.notify_one();
        }
        return;
    }
    // A Close with `then` owes two outcomes even when its file is not handed on, so the second is
    // filled as Skipped here.
    if (step.kind == Step::Kind::Close && step.task) fill(&outcomes_.emplace_back(), {Kind::Skipped, {}});
    // Read before unlocking, because a flush thread may lower failed_at_ at any time.
    const bool failed = failed_before(step.seq);
    lock.unlock();
    Outcome out = perform_unlocked(step, failed);
    lock.lock();
    if (out.kind == Kind::Failed) fail_at(step.seq);
    fill(slot, std::move(out));
}

ChunkWriter::Outcome ChunkWriter::perform_unlocked(Step& step, bool failed_before) {
    auto drop_file = [this] {
        (void)file_.close();
        if (created_) (void)platform::remove_file(partial_);
        created_ = false;
    };
    switch (step.kind) {
    case Step::Kind::Open: {
        if (failed_before) return {Kind::Skipped, {}};
        partial_ = step.path;
        unflushed_ = 0;
        auto made = file_.create_exclusive(partial_);
        if (!made) return {Kind::Failed, made.error()};
        // Set only after the exclusive create succeeded, so drop_file() does not remove a file
        // that was already there under that name.
        created_ = true;
        return {};
    }
    case Step::Kind::Write: {
        if (failed_before || !created_) return {Kind::Skipped, {}};
        auto wrote = file_.write_all(ring_.data() + step.offset, step.len);
        if (!wrote) return {Kind::Failed, wrote.error()};
        unflushed_ += step.len;
        // With full 1 MiB chunks this is reached at every fourth one.
        if (unflushed_ >= kWriteBackBytes) {
            file_.start_write_back();
            unflushed_ = 0;
        }
        return {};
    }
    case Step::Kind::Close:
        // Not handed on: after a failure, or without a file.
        drop_file();
        return {Kind::Skipped, {}};
    case Step::Kind::Abandon:
        drop_file();
        return {Kind::Skipped, {}};
    case Step::Kind::Task:
        if (failed_before) return {Kind::Skipped, {}};
        return step.task();
    }
    return {};
}

void ChunkWriter::flush_work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        flush_cv_.wait(lock, [this] { return flush_stop_ || !to_flush_.empty() || held_ready(); });
        if (!to_flush_.empty()) {
            flush_next(lock);
        } else if (held_ready()) {
            finish_flushed(lock);
        } else {
            // Reached only with flush_stop_ set and no work left for this thread.
            return;
        }
    }
}

void ChunkWriter::flush_next(std::unique_lock<std::mutex>& lock) {
    Flushing* job = to_flush_.front();
    to_flush_.pop_front();
    if (job->has_file) {
        // Several threads flush at once here, so files may finish in another order than they were
        // closed; finish_flushed() restores it.
        lock.unlock();
        auto flushed = job->file.flush();
        auto closed = job->file.close();
        lock.lock();
        if (!flushed) job->error = flushed.error();
        else if (!closed) job->error = closed.error();
    }
    job->flushed = true;
    finish_flushed(lock);
}

bool ChunkWriter::must_hold(const Flushing& job) const {
    // After a failure nothing is held: the job goes on to be skipped, and its outcomes come
    // without release().
    if (released_ || failed_before(job.seq) || !job.error.empty()) return false;
    // A file's move passes the held steps; a task keeps its place behind them.
    return job.held || (!job.has_file && !held_.empty());
}

void ChunkWriter::finish_flushed(std::unique_lock<std::mutex>& lock) {
    // finish_one() lets go of the lock, so without this flag two threads could run follow-ups at
    // the same time and out of order.
    if (finishing_) return;  // the thread at it takes this one too, in its turn
    finishing_ = true;
    for (;;) {
        // Released held steps first: they came before whatever is at the front now.
        auto& from = released_ && !held_.empty() ? held_ : flushing_;
        // If A, B and C were closed in that order and B and C are flushed first, nothing runs
        // until A is flushed; then one thread finishes all three.
        if (from.empty() || !from.front()->flushed) break;
        if (&from == &flushing_ && must_hold(*flushing_.front())) {
            Flushing& job = *flushing_.front();
            if (job.has_file) {
                fill(job.flush_slot, {});  // flushed and closed: only `then` waits
                // The slot may be collected and popped from now on, so finish_one() must not fill
                // it again.
                job.flush_slot = nullptr;
            }
            held_.push_back(std::move(flushing_.front()));
            flushing_.pop_front();
            cv_.notify_all();
            work_cv_.notify_one();
            continue;
        }
        // The job stays at the front while it runs, so drain() and the destructor do not see an
        // empty list before it is done.
        finish_one(*from.front(), lock);
        from.pop_front();
        cv_.notify_all();
        work_cv_.notify_one();
    }
    finishing_ = false;
}

void ChunkWriter::finish_one(Flushing& job, std::unique_lock<std::mutex>& lock) {
    // Only earlier failures count: with failed_at_ at 10, job 8 still runs its follow-up and job
    // 12 is skipped.
    const bool failed = failed_before(job.seq);
    if (!job.has_file) {
        lock.unlock();
        Outcome out = failed ? Outcome{Kind::Skipped, {}} : job.then();
        lock.lock();
        if (out.kind == Kind::Failed) fail_at(job.seq);
        fill(job.flush_slot, std::move(out));
        return;
    }
    Outcome flush_out;
    if (!job.error.empty()) {
        fail_at(job.seq);
        flush_out = {Kind::Failed, job.error};
    } else if (failed) {
        flush_out = {Kind::Skipped, {}};
    }
    const bool go_on = job.error.empty() && !failed;
    lock.unlock();
    Outcome then_out{Kind::Skipped, {}};
    // A failed flush or an earlier failure removes the temporary copy, and `then`, which would
    // have taken it over, does not run.
    if (!go_on) {
        (void)platform::remove_file(job.partial);
    } else if (job.then) {
        then_out = job.then();
    }
    lock.lock();
    if (job.flush_slot) fill(job.flush_slot, std::move(flush_out));
    if (job.then_slot) {
        if (then_out.kind == Kind::Failed) fail_at(job.seq);
        fill(job.then_slot, std::move(then_out));
    }
}

}  // namespace tessolvane_core::pull
