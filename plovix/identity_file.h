// The identity file both ends keep: one Reticulum identity in the stack's own 64-byte format,
// by default at $HOME/.plovix/identity.
#ifndef PLOVIX_IDENTITY_FILE_H_
#define PLOVIX_IDENTITY_FILE_H_

#include <memory>
#include <string>

namespace rns {
class Identity;
}

namespace plovix {

// $HOME/.plovix/identity ("~" expanded as the shell would: $HOME, else the user's home
// directory from the password database, else "~" left as it is).
std::string default_identity_path();

// Loads the identity stored at `path`; when nothing exists there, makes a new identity,
// creates the missing directories of the path (mode 0700) and writes the file (mode 0600).
// Throws std::runtime_error when something exists at `path` that is not a readable identity
// (it is never overwritten) and when the directory or the file cannot be written. Anything but
// a regular file at `path` (a FIFO, a directory, a device, a socket) is refused with
// "Could not load identity from PATH: not a regular file (left unchanged)" without being opened.
std::shared_ptr<rns::Identity> load_or_create_identity(const std::string& path);

}  // namespace plovix

#endif  // PLOVIX_IDENTITY_FILE_H_
