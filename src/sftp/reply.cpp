// SPDX-License-Identifier: MIT
#include "sftp/reply.h"

#include "sftp/protocol.h"
#include "sftp/wire.h"

namespace sftp {

// The whole type field is compared, not a single bit: a block device (0060000) has the directory
// bit 0040000 set as well. Without the permissions flag the answer is false.
bool Attributes::isDir() const {
  return (flags & SSH_FILEXFER_ATTR_PERMISSIONS) != 0 &&
         (permissions & S_IFMT_BITS) == S_IFDIR_BITS;
}

bool Attributes::isLink() const {
  // The link type 0120000 contains the regular file's bit 0100000, so only the full masked value
  // tells them apart.
  return (flags & SSH_FILEXFER_ATTR_PERMISSIONS) != 0 &&
         (permissions & S_IFMT_BITS) == S_IFLNK_BITS;
}

bool Attributes::isSpecial() const {
  if ((flags & SSH_FILEXFER_ATTR_PERMISSIONS) == 0) return false;
  const std::uint32_t type = permissions & S_IFMT_BITS;
  // Mode 0010644 gives type 0010000, a FIFO, and counts as special. Mode 0644 has no type bits,
  // and an unknown type is not called special.
  return type != 0 && type != S_IFREG_BITS && type != S_IFDIR_BITS && type != S_IFLNK_BITS;
}

namespace {

// Fields are present only if their flag is set, and follow in the order of these tests. Fields not
// sent stay 0 from the reset.
bool readAttributes(Reader& r, Attributes& a) {
  a = Attributes{};
  if (!r.u32(a.flags)) return false;
  if ((a.flags & SSH_FILEXFER_ATTR_SIZE) && !r.u64(a.size)) return false;
  if ((a.flags & SSH_FILEXFER_ATTR_UIDGID) && (!r.u32(a.uid) || !r.u32(a.gid))) return false;
  if ((a.flags & SSH_FILEXFER_ATTR_PERMISSIONS) && !r.u32(a.permissions)) return false;
  if ((a.flags & SSH_FILEXFER_ATTR_ACMODTIME) && (!r.u32(a.atime) || !r.u32(a.mtime))) return false;
  if (a.flags & SSH_FILEXFER_ATTR_EXTENDED) {
    std::uint32_t count = 0;
    if (!r.u32(count)) return false;
    // Each pair takes two length words at least: a count the packet cannot
    // hold fails here, before a long loop over nothing.
    if (count > r.remaining() / 8) return r.fail(), false;
    // The pairs are not kept, but must be read past: in a NAME reply the next entry starts right
    // after them.
    for (std::uint32_t i = 0; i < count; ++i) {
      std::string_view type, data;
      if (!r.string(type) || !r.string(data)) return false;
    }
  }
  return true;
}

// The smallest NAME entry: two empty strings and attributes with no flags.
constexpr std::size_t kMinNameEntry = 4 + 4 + 4;

}  // namespace

// A `break` out of the switch means a field could not be read and ends in the general message at
// the bottom; cases with a reason of their own return directly.
bool parseReply(const std::uint8_t* body, std::size_t size, Reply& out, std::string& why) {
  out = Reply{};
  Reader r(body, size);
  if (!r.u8(out.type) || !r.u32(out.id)) {
    why = "a reply shorter than its header";
    return false;
  }
  switch (out.type) {
    case SSH_FXP_STATUS:
      if (!r.u32(out.statusCode)) break;
      // Servers of the oldest drafts end the packet after the code.
      if (r.remaining() == 0) return true;
      {
        std::string_view language;
        if (!r.string(out.statusMessage) || !r.string(language)) break;
      }
      return true;
    case SSH_FXP_HANDLE:
      if (!r.string(out.handle)) break;
      // The protocol caps handles at 256 bytes; a longer one would not fit
      // the room we keep for it in every request.
      if (out.handle.size() > 256) {
        why = "a handle longer than 256 bytes";
        return false;
      }
      return true;
    case SSH_FXP_DATA:
      if (!r.string(out.data)) break;
      return true;
    case SSH_FXP_NAME: {
      std::uint32_t count = 0;
      if (!r.u32(count)) break;
      // Checked before the resize, so a false count cannot claim memory: 24 bytes left hold at
      // most 2 entries, and a count of 3 is refused.
      if (count > r.remaining() / kMinNameEntry) {
        why = "a name count larger than the reply";
        return false;
      }
      out.names.resize(count);
      for (NameEntry& e : out.names) {
        // This break leaves only the loop; the r.ok() test after it turns the failed read into a
        // malformed reply.
        if (!r.string(e.name) || !r.string(e.longName) || !readAttributes(r, e.attrs)) break;
      }
      if (!r.ok()) break;
      return true;
    }
    case SSH_FXP_ATTRS:
      if (!readAttributes(r, out.attrs)) break;
      return true;
    case SSH_FXP_EXTENDED_REPLY:
      // No length word comes before these bytes: they run to the end of the packet, and their
      // layout depends on the extension asked for.
      out.data.assign(r.rest());
      return true;
    default:
      why = "a reply of unknown type " + std::to_string(out.type);
      return false;
  }
  why = "a malformed reply of type " + std::to_string(out.type);
  // Entries may be half filled by now. The type and id stay set in `out`.
  out.names.clear();
  return false;
}

bool parseVersion(const std::uint8_t* body, std::size_t size, VersionInfo& out, std::string& why) {
  out = VersionInfo{};
  Reader r(body, size);
  std::uint8_t type = 0;
  // VERSION carries no request id, so parseReply() cannot read it: the version number stands where
  // the id would be.
  if (!r.u8(type) || type != SSH_FXP_VERSION) {
    why = "the server did not answer with its version";
    return false;
  }
  if (!r.u32(out.version)) {
    why = "a malformed version";
    return false;
  }
  // Each round uses up at least the two length words or fails, so the loop ends.
  while (r.remaining() > 0) {
    std::string name, data;
    if (!r.string(name) || !r.string(data)) {
      why = "a malformed extension list";
      out.extensions.clear();
      return false;
    }
    out.extensions.emplace_back(std::move(name), std::move(data));
  }
  return true;
}

bool parseLimits(std::string_view data, ServerLimits& out) {
  Reader r(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  // Filled aside and copied at the end, so `out` keeps its old values when fewer than 32 bytes
  // came.
  ServerLimits l;
  if (!r.u64(l.maxPacketLength) || !r.u64(l.maxReadLength) || !r.u64(l.maxWriteLength) ||
      !r.u64(l.maxOpenHandles))
    return false;
  out = l;
  return true;
}

}  // namespace sftp
