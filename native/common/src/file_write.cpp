#include "quorvel/common/file_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <span>

#include "quorvel/common/byte_stream.h"
#include "quorvel/common/file_io.h"
#include "quorvel/common/uuid.h"

namespace quorvel::common {

Result<UniqueFd> create_or_truncate_file(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd.valid()) return Error::from_errno(errno);
    return fd;
}

Status write_whole_file(const std::string& path, std::string_view bytes) {
    QUORVEL_ASSIGN_OR_RETURN(UniqueFd fd, create_or_truncate_file(path));
    FdWriter writer(fd.get());
    QUORVEL_TRY(write_all(writer, std::span<const char>(bytes.data(), bytes.size())));
    // A close error can be a deferred write error.
    if (::close(fd.release()) != 0) return Error::from_errno(errno);
    return Ok{};
}

namespace {

// ".{name}.{random}.tmp" beside `path`, created exclusively so that it
// belongs to this writer alone. The leading dot keeps it out of the
// application's view; nothing reads it under that name.
Result<std::string> reserve_temporary_name(const std::string& path) {
    const size_t slash = path.rfind('/');
    const size_t name_start = slash == std::string::npos ? 0 : slash + 1;
    for (;;) {
        std::string temporary = path.substr(0, name_start) + "." + path.substr(name_start) + "." +
                                new_uuid_v4() + ".tmp";
        UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (fd.valid()) return temporary;
        if (errno != EEXIST) return Error::from_errno(errno);
    }
}

}  // namespace

Status replace_whole_file(const std::string& path, std::string_view bytes) {
    QUORVEL_ASSIGN_OR_RETURN(const std::string temporary, reserve_temporary_name(path));
    ReplaceOptions options;
    options.durable = true;
    return replace_file_atomically(
        path, temporary,
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
        options);
}

Status create_directory_all(const std::string& path) {
    std::error_code error;
    std::filesystem::create_directories(path, error);
    if (error) return Error::from_errno(error.value());
    return Ok{};
}

}  // namespace quorvel::common
