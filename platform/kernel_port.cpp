#include "platform/kernel_port.h"

#include <atomic>

namespace kport {
namespace {

std::atomic<KernelPort*> installed{nullptr};

}  // namespace

KernelPort& Port() {
    KernelPort* port = installed.load(std::memory_order_acquire);
    return port != nullptr ? *port : DefaultPort();
}

KernelPort* InstallPort(KernelPort* port) {
    return installed.exchange(port, std::memory_order_acq_rel);
}

}  // namespace kport
