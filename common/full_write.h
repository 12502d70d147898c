#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace lamello {

// How lamello's own code writes a file: all `size` bytes (at `offset`, where
// given, else at the file's position), again after a short write or EINTR,
// by the system calls themselves, not through the process's write watch,
// which is for the libraries' writers. 0, or the errno of the failure; a
// write that makes no progress fails as ENOSPC. Async-signal-safe.
int writeFully(int fd, const void* bytes, std::size_t size,
               std::optional<std::uint64_t> offset = std::nullopt);

// The same, throwing std::runtime_error("could not be written: <why>").
void writeWhole(int fd, const void* bytes, std::size_t size,
                std::optional<std::uint64_t> offset = std::nullopt);

// A name of this process's own beside `name`, "<name>.partial-<token>", for
// a file written whole before it is renamed to `name`: two processes, on
// one machine or two, that write the same file never share the name.
std::string partialNameOf(const std::string& name);
constexpr char partialMark[] = ".partial-";

// Writes `size` bytes as the file `name` of the folder `folderFd` (AT_FDCWD
// for a path) through partialNameOf(name), synced first where `sync`, then
// renamed, so that the file that has the name is whole. 0, or the errno.
int writeFileWhole(int folderFd, const std::string& name, const void* bytes, std::size_t size,
                   bool sync);

} // namespace lamello
