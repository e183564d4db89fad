// SPDX-License-Identifier: MIT
#include "transfer/temporary_files.h"

#include <memory>
#include <utility>
#include <vector>

#include "platform/local_files.h"
#include "run/activity_log.h"
#include "transfer/names.h"

namespace core {

// Clears leftovers of broken-off copies from both sides, judging age by this machine's clock. Both
// sweeps pick out temporary names before they test age; removeStaleLocal() leaves the name test to
// its caller. A line is logged only for a removal that succeeded.
bool staleTemporary(std::int64_t mtimeNs) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::nanoseconds(mtimeNs) < now - kStaleTemporaryAge;
}

std::string removedTemporaryLine(const Transfer& tr, const std::string& name) {
  return tr.Name + " removed '" + name +
         "': a temporary file left by an interrupted copy, unchanged for an hour";
}

std::string removeStaleLocal(const Transfer& tr, const std::string& name) {
  const std::string path = joinLocal(tr.LocalDir, name);
  FileIdentity id;
  // A Status holding an error tests true, so a file whose identity cannot be read stays. The kind
  // is tested first, which spares links and folders.
  if (entryKind(path) != EntryKind::RegularFile || pathIdentity(path, id)) return {};
  if (!staleTemporary(id.mtimeNs) || removeFile(path)) return {};
  return removedTemporaryLine(tr, name);
}

void sweepLocalFolder(const Transfer& tr, PassContext& ctx) {
  std::vector<std::string> names;
  if (tr.LocalDir.empty() || listFolder(tr.LocalDir, names)) return;
  for (const std::string& name : names) {
    if (!isTemporaryName(name)) continue;
    if (std::string line = removeStaleLocal(tr, name); !line.empty()) ctx.log.log(line);
  }
}

void sweepRemoteFolder(const Transfer& tr, SftpClient& client, PassContext& ctx) {
  std::vector<RemoteEntry> entries;
  if (client.readDir(tr.RemoteDir, entries)) return;
  std::vector<std::pair<std::string, std::unique_ptr<SftpRequest>>> removals;
  for (const RemoteEntry& e : entries) {
    if (!isTemporaryName(e.name) || e.attrs.isDir || e.attrs.isLink || e.attrs.isSpecial) continue;
    // The server gives seconds, staleTemporary() takes nanoseconds.
    if (!staleTemporary(std::int64_t{e.attrs.mtime} * 1000000000)) continue;
    // Only asked here; waiting for each answer inside this loop would cost a round trip per file.
    removals.emplace_back(e.name, client.startRemove(tr.RemoteDir + "/" + e.name));
  }
  // Answers are read in listing order, and so are the lines logged.
  for (auto& [name, removal] : removals) {
    RemoteAttributes unused;
    if (removal->result(unused).isOk()) ctx.log.log(removedTemporaryLine(tr, name));
  }
}

}  // namespace core
