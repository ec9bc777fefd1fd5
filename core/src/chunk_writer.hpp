// The pull's local-file work on a thread of its own: creating each file's temporary copy, writing
// its chunks, closing it and renaming it into place, and any other local step that must follow
// them (a take folder completed, a folder's times). The pull's thread queues these steps in the
// copy's order and goes on reading from the phone (the next chunk, and the next file) while they
// are done; it learns each step's outcome in the same order.
//
// Memory is bounded: kBuffers chunk buffers of kChunk bytes, and at most kMaxSteps queued steps.
// After a step fails, the steps behind it leave nothing new in the library: no file is created, no
// chunk written, no task run, and a temporary copy the writer holds is removed when its file is
// closed or given up.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common.hpp"
#include "platform/local_file.hpp"

namespace tessolvane_core::pull {

class ChunkWriter {
public:
    static constexpr std::size_t kChunk = 1048576;
    static constexpr std::size_t kBuffers = 8;
    static constexpr std::size_t kMaxSteps = 64;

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
    char* next_buffer();                               // the buffer the next chunk is read into
    void write(std::uint32_t len);                     // writes that buffer's first `len` bytes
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
        std::size_t slot = 0;
        Task task;
    };

    void push(Step step);
    void work();
    Outcome perform(Step& step);

    std::array<std::vector<char>, kBuffers> buffers_;
    std::uint64_t writes_queued_ = 0;  // chunks handed to write()
    std::uint64_t writes_done_ = 0;    // chunks whose buffer is free again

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
