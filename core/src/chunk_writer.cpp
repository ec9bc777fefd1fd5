#include "chunk_writer.hpp"

#include <utility>

namespace tessolvane_core::pull {

using Kind = ChunkWriter::Outcome::Kind;

ChunkWriter::~ChunkWriter() {
    if (thread_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    // A copy the pull left unfinished (it stopped on an exception) is not left behind.
    if (created_) {
        (void)file_.close();
        (void)platform::remove_file(partial_);
    }
}

void ChunkWriter::push(Step step) {
    if (!thread_.joinable()) thread_ = std::thread([this] { work(); });
    bool idle = false;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (queue_.size() >= kMaxSteps) cv_.wait(lock, [this] { return queue_.size() <= kMaxSteps / 2; });
        // The writer waits only on an empty queue: a step behind others needs no wake-up.
        idle = queue_.empty();
        queue_.push_back(std::move(step));
    }
    if (idle) cv_.notify_all();
}

void ChunkWriter::open(const std::filesystem::path& partial) { push({Step::Kind::Open, partial, 0, 0, 0, {}}); }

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
    if (!room(len)) cv_.wait(lock, [&] { return used_ <= kRingBytes / 2 && room(len); });
    offered_ = *room(len);
    return ring_.data() + offered_.first;
}

void ChunkWriter::write(std::uint32_t len) {
    Step step{Step::Kind::Write, {}, len, 0, 0, {}};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        step.offset = offered_.first;
        step.freed = offered_.second + len;
        if (used_ == 0) tail_ = step.offset;  // the ring was empty: this chunk is the oldest
        used_ += step.freed;
        head_ = (offered_.first + len) % kRingBytes;
    }
    push(std::move(step));
}

void ChunkWriter::close() { push({Step::Kind::Close, {}, 0, 0, 0, {}}); }
void ChunkWriter::abandon() { push({Step::Kind::Abandon, {}, 0, 0, 0, {}}); }
void ChunkWriter::run(Task task) { push({Step::Kind::Task, {}, 0, 0, 0, std::move(task)}); }

std::optional<ChunkWriter::Outcome> ChunkWriter::next_outcome(bool wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (wait) cv_.wait(lock, [this] { return !outcomes_.empty() || queue_.empty(); });
    if (outcomes_.empty()) return std::nullopt;
    Outcome out = std::move(outcomes_.front());
    outcomes_.pop_front();
    return out;
}

void ChunkWriter::drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return queue_.empty(); });
}

void ChunkWriter::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        // The step stays at the queue's front while it runs, so an empty queue means all done.
        Step& step = queue_.front();
        lock.unlock();
        Outcome out = perform(step);
        lock.lock();
        if (step.kind == Step::Kind::Write) {
            used_ -= step.freed;
            tail_ = (step.offset + step.len) % kRingBytes;
        }
        queue_.pop_front();
        outcomes_.push_back(std::move(out));
        cv_.notify_all();
    }
}

ChunkWriter::Outcome ChunkWriter::perform(Step& step) {
    auto failed = [this](std::string text) {
        failed_ = true;
        return Outcome{Kind::Failed, std::move(text)};
    };
    auto drop_file = [this] {
        (void)file_.close();
        if (created_) (void)platform::remove_file(partial_);
        created_ = false;
    };
    switch (step.kind) {
    case Step::Kind::Open: {
        if (failed_) return {Kind::Skipped, {}};
        partial_ = step.path;
        auto made = file_.create_exclusive(partial_);
        if (!made) return failed(made.error());
        created_ = true;
        return {};
    }
    case Step::Kind::Write: {
        if (failed_ || !created_) return {Kind::Skipped, {}};
        auto wrote = file_.write_all(ring_.data() + step.offset, step.len);
        if (!wrote) return failed(wrote.error());
        return {};
    }
    case Step::Kind::Close: {
        if (failed_) {
            drop_file();
            return {Kind::Skipped, {}};
        }
        created_ = false;  // complete: from here on the task that renames it owns the name
        auto closed = file_.close();
        if (!closed) {
            (void)platform::remove_file(partial_);
            return failed(closed.error());
        }
        return {};
    }
    case Step::Kind::Abandon:
        drop_file();
        return {Kind::Skipped, {}};
    case Step::Kind::Task: {
        if (failed_) return {Kind::Skipped, {}};
        Outcome out = step.task();
        if (out.kind == Kind::Failed) failed_ = true;
        return out;
    }
    }
    return {};
}

}  // namespace tessolvane_core::pull
