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
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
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
    void close();                                      // closes the file (removes it after a failure)
    void abandon();                                    // closes and removes the file
    void run(Task task);

    // The outcome of the oldest step not yet collected: nullopt when it is not done yet (or nothing
    // is queued) and `wait` is false; with `wait` it waits for it (nullopt only when nothing is queued).
    std::optional<Outcome> next_outcome(bool wait);
    // Waits until every queued step is done (their outcomes stay to be collected).
    void drain();

private:
    struct Step {
        enum class Kind { Open, Write, Close, Abandon, Task } kind;
        std::filesystem::path path;
        std::uint32_t len = 0;
        std::size_t offset = 0;  // Write: where the chunk lies in the ring
        std::size_t freed = 0;   // Write: ring bytes given back once written (the chunk and a gap before it)
        Task task;
    };

    void push(Step step);
    // Where a chunk of `len` bytes can start in the ring, and the unused end it skips; none when
    // there is no room.
    std::optional<std::pair<std::size_t, std::size_t>> room(std::size_t len) const;
    void work();
    Outcome perform(Step& step);

    std::vector<char> ring_;
    std::size_t head_ = 0;  // where the next chunk starts
    std::size_t tail_ = 0;  // where the oldest chunk not yet written starts
    std::size_t used_ = 0;  // bytes from tail_ to head_
    std::pair<std::size_t, std::size_t> offered_{0, 0};  // next_buffer's answer: start, skipped end

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Step> queue_;        // steps not yet done
    std::deque<Outcome> outcomes_;  // outcomes not yet collected
    bool stop_ = false;
    std::thread thread_;

    // The writer thread's own state.
    platform::LocalFile file_;
    std::filesystem::path partial_;
    bool created_ = false;
    bool failed_ = false;
};

}  // namespace tessolvane_core::pull
