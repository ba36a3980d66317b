// The one compiled copy of Asio's own functions (the io_context's scheduler, the epoll reactor, the
// timers' queues, error categories ...). The kernel asks every user of Asio for separate compilation
// (src/kernel/CMakeLists.txt), so a file that includes an Asio header parses declarations only and no
// longer compiles that machinery again; a batch heavy in coroutines compiled about a sixth faster.
// Kept out of the kernel's batches: the definitions must be compiled exactly once.
#include <boost/asio/impl/src.hpp>
