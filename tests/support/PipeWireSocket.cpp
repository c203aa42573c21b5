/*
 * Opens a close-on-exec stream socket to pipewire-0 and hands the descriptor to the caller, who
 * has to close it.
 */
#include "PipeWireSocket.h"

#include <QByteArray>
#include <QDir>
#include <algorithm>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace prismet::xtest {

int ConnectToPipeWire() {
    const QString dir =
        qEnvironmentVariable("PIPEWIRE_RUNTIME_DIR", qEnvironmentVariable("XDG_RUNTIME_DIR"));
    const QByteArray path = QDir(dir).filePath(QStringLiteral("pipewire-0")).toLocal8Bit();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path that just fills sun_path is refused too: the zeroed array must keep one null byte
    // behind the copied path.
    if (static_cast<std::size_t>(path.size()) >= sizeof address.sun_path)
        return -1;
    std::copy(path.begin(), path.end(), address.sun_path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 &&
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace prismet::xtest
