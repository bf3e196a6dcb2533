#include "launch/rdp_client.h"

namespace tw::launch {

std::string WindowsClientPath(std::string_view systemroot) {
  std::string root(systemroot);
  for (char& c : root) {
    if (c == '/') c = '\\';
  }
  // Trailing separators go, except the one of a drive's root (C:\ stays as it is).
  while (root.size() > 1 && root.back() == '\\' && !(root.size() == 3 && root[1] == ':')) root.pop_back();
  if (root.empty()) return "System32\\mstsc.exe";
  // "C:" alone is the drive's current folder: no separator after it.
  bool drive_only = root.size() == 2 && root[1] == ':';
  if (drive_only || root.back() == '\\') return root + "System32\\mstsc.exe";
  return root + "\\System32\\mstsc.exe";
}

std::vector<std::string> ClientArgs(std::string_view addr, const tw::config::ServicePref& pref) {
  std::vector<std::string> args{"/v:" + std::string(addr)};
  if (pref.RDPWidth == 0 && pref.RDPHeight == 0) {
    args.push_back("/f");
  } else if (pref.RDPWidth > 0 && pref.RDPHeight > 0) {
    args.push_back("/w:" + std::to_string(pref.RDPWidth));
    args.push_back("/h:" + std::to_string(pref.RDPHeight));
  }
  return args;
}

std::vector<std::string> LinuxClientExtraArgs() { return {"/cert-tofu"}; }

}  // namespace tw::launch
