#include "TextFile.h"

#include <QFile>

namespace prismet::xtest {

std::optional<std::string> ReadTextFile(const std::filesystem::path& path) {
    // QFile reads to the end, so /proc files whose size stat() gives as 0 come out whole.
    QFile file(QString::fromStdString(path.string()));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll().toStdString();
}

std::string LogTail(const std::filesystem::path& path, std::size_t limit) {
    std::string text = ReadTextFile(path).value_or("(no log at " + path.string() + ")");
    return text.size() > limit ? "..." + text.substr(text.size() - limit) : text;
}

} // namespace prismet::xtest
