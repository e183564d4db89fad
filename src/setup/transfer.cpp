// SPDX-License-Identifier: MIT
#include "setup/transfer.h"

#include <cctype>

#include "setup/uuid.h"

namespace core {

// Setups are made here and carried to and from their stored JSON form. Writing takes a
// StoredTransfer, which pairs the setup with its already protected password. Reading passes the
// fields through one JsonReader and asks for its error only at the end, so a failed read can leave
// some fields already set.
std::string directionStr(std::int32_t direction) {
  return direction == 1 ? "<-" : "->";
}

Status newTransfer(Transfer& out) {
  Transfer t;
  if (Status s = UUID(t.TrID); !s.isOk()) return s;
  t.Name = "New FTP Transfer";
  t.Port = 22;
  out = std::move(t);
  return Status::ok();
}

namespace {

// WriteInPlace as a boolean, or as a CSV import gives it.
void readWriteInPlace(const nlohmann::json& obj, bool& out, kvo::JsonReader& r) {
  // Iterator key() throws for anything but an object.
  if (!obj.is_object()) return;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    std::string key = it.key();
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (key != "writeinplace") continue;
    const nlohmann::json& v = it.value();
    // Read as a double so that fractions count too: 0.5 and 2 give true, 0 gives false.
    if (v.is_number()) {
      out = v.get<double>() != 0;
    } else if (v.is_string()) {
      std::string text = v.get<std::string>();
      for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (text == "true" || text == "false") {
        out = text == "true";
      } else {
        r.field(it.key(), out);  // reports the wrong type
      }
    } else {
      r.field(it.key(), out);
    }
    // The first match decides. Keys are held sorted, so "WriteInPlace" wins over "writeinplace"
    // when both are present.
    return;
  }
}

}  // namespace

void writeJson(kvo::JsonWriter& w, const StoredTransfer& s) {
  const Transfer& t = s.transfer;
  w.beginObject();
  w.key("TrID");
  w.string(t.TrID);
  w.key("Name");
  w.string(t.Name);
  w.key("Server");
  w.string(t.Server);
  w.key("Port");
  w.integer(t.Port);
  w.key("LoginName");
  w.string(t.LoginName);
  w.key("Password");
  // Taken from the wrapper, not from t.Password, which may hold the clear text.
  w.string(s.password);
  w.key("LocalDir");
  w.string(t.LocalDir);
  w.key("Direction");
  w.integer(t.Direction);
  w.key("DirectionStr");
  // Written as held, not derived from Direction, so the caller must have brought it up to date.
  w.string(t.DirectionStr);
  w.key("RemoteDir");
  w.string(t.RemoteDir);
  w.key("LastRunTime");
  w.string(t.LastRunTime);
  w.key("WriteInPlace");
  w.boolean(t.WriteInPlace);
  w.key("KeyFile");
  w.string(t.KeyFile);
  w.endObject();
}

kvo::Error readJson(const nlohmann::json& obj, Transfer& t) {
  kvo::JsonReader r(obj);
  r.field("TrID", t.TrID);
  r.field("Name", t.Name);
  r.field("Server", t.Server);
  r.field("Port", t.Port);
  r.field("LoginName", t.LoginName);
  r.field("Password", t.Password);
  r.field("LocalDir", t.LocalDir);
  r.field("Direction", t.Direction);
  r.field("DirectionStr", t.DirectionStr);
  r.field("RemoteDir", t.RemoteDir);
  r.field("LastRunTime", t.LastRunTime);
  readWriteInPlace(obj, t.WriteInPlace, r);
  r.field("KeyFile", t.KeyFile);
  return r.error();
}

}  // namespace core
