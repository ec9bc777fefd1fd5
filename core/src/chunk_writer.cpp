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
    {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return queue_.size() < kMaxSteps; });
        queue_.push_back(std::move(step));
    }
    cv_.notify_all();
}

void ChunkWriter::open(const std::filesystem::path& partial) { push({Step::Kind::Open, partial, 0, 0, {}}); }

char* ChunkWriter::next_buffer() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return writes_queued_ - writes_done_ < kBuffers; });
    auto& buffer = buffers_[writes_queued_ % kBuffers];
    if (buffer.empty()) buffer.assign(kChunk, 0);
    return buffer.data();
}

void ChunkWriter::write(std::uint32_t len) {
    std::size_t slot = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        slot = static_cast<std::size_t>(writes_queued_++ % kBuffers);
    }
    push({Step::Kind::Write, {}, len, slot, {}});
}

void ChunkWriter::close() { push({Step::Kind::Close, {}, 0, 0, {}}); }
void ChunkWriter::abandon() { push({Step::Kind::Abandon, {}, 0, 0, {}}); }
void ChunkWriter::run(Task task) { push({Step::Kind::Task, {}, 0, 0, std::move(task)}); }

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
        if (step.kind == Step::Kind::Write) ++writes_done_;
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
        auto wrote = file_.write_all(buffers_[step.slot].data(), step.len);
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
