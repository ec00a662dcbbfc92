// The control-command parser: any command text, from a socket client, standard
// input or the interface's queue, changes only the parser's own fields.
#include <cstddef>
#include <cstdint>
#include <string>

#include "client/vesko_impl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    static CVeskoImpl impl;
    std::string text(reinterpret_cast<const char*>(data), size);
    impl.mode = 1;
    impl.run_state = size % 4;
    impl.pending_address.clear();
    int r = impl.handle_command(text, -1);
    if (r != 0 && r != 1) __builtin_trap();
    {
        std::lock_guard<std::mutex> lock(impl.queue_mutex);
        impl.command_queue = text;
    }
    r = impl.run_queued_commands();
    if (r != 0 && r != 1) __builtin_trap();
    if (!impl.command_queue.empty()) __builtin_trap();
    impl.quit_requested.store(0);
    return 0;
}
