#pragma once

// Real named pipes for the tests: fresh names and connected server/client pairs in one process.

#include "ipc/named_pipe_factory.h"
#include "ipc/win_utils.h"

#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace platf::dxgi::testing {

inline std::string unique_pipe_name() { return "tolvane_pipes_test_" + generate_guid(); }

struct PipePair {
  std::unique_ptr<INamedPipe> server;
  std::unique_ptr<INamedPipe> client;
};

inline PipePair connect_pair(const std::string& name) {
  NamedPipeFactory factory;
  PipePair pair;
  pair.server = factory.create_server(name);
  if (!pair.server) {
    return pair;
  }
  // The wait blocks, so it runs on its own thread while this one opens the client. The join must
  // come before the return because the thread uses pair by reference.
  std::thread accept([&] { pair.server->wait_for_client_connection(3000); });
  pair.client = factory.create_client(name);
  accept.join();
  return pair;
}

// The event a peer program sets once it runs, so a test can time from there rather than from
// CreateProcess (a process start on a loaded machine takes any time at all).
inline std::wstring peer_started_event_name(const std::string& pipe_name) {
  return L"Local\\tolvane_peer_started_" + from_utf8(pipe_name);
}

inline std::vector<std::uint8_t> pattern_bytes(std::size_t count, std::uint8_t seed = 0) {
  std::vector<std::uint8_t> bytes(count);
  for (std::size_t i = 0; i < count; ++i) {
    // 131 is odd, so all 256 values occur before the pattern repeats: with seed 0 it starts 0,
    // 131, 6, 137.
    bytes[i] = static_cast<std::uint8_t>((i * 131 + seed) & 0xFF);
  }
  return bytes;
}

// Reads until `count` bytes arrived or a receive fails; the bytes in arrival order.
inline std::vector<std::uint8_t> receive_exactly(INamedPipe& pipe, std::size_t count, std::size_t chunk = 65536,
                                                 int timeout_ms = 3000) {
  std::vector<std::uint8_t> all;
  std::vector<std::uint8_t> buffer(chunk);
  // The last read may bring more than is still missing, so the result can be longer than count;
  // after a failed receive it is shorter.
  while (all.size() < count) {
    std::size_t got = 0;
    if (pipe.receive(buffer, got, timeout_ms) != PipeResult::Success) {
      break;
    }
    all.insert(all.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
  }
  return all;
}

// The Windows error a host meets opening the pipe as the helpers' clients do; 0 when it opened
// (the handle is closed again at once).
inline DWORD client_open_error(const std::wstring& full_name) {
  const win32::UniqueHandle handle(CreateFileW(full_name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                               OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
  return handle ? 0 : GetLastError();
}

// The Windows error another process meets creating a server of the name, as one that would squat
// on it asks: any number of instances; 0 when it got one (closed again at once).
inline DWORD squatter_create_error(const std::wstring& full_name) {
  const win32::UniqueHandle handle(CreateNamedPipeW(full_name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                                    PIPE_TYPE_BYTE, PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr));
  return handle ? 0 : GetLastError();
}

struct AceView {
  BYTE type;
  BYTE flags;
  ACCESS_MASK mask;
  std::wstring sid;
};

inline std::wstring sid_text(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) {
    return {};
  }
  // The returned string is built before owner goes out of scope, so the text is copied while still
  // allocated.
  win32::UniqueLocalMemory owner(text);
  return text;
}

// The entries of an access list in order; only allow and deny entries carry a SID we read.
inline std::vector<AceView> acl_entries(PACL acl) {
  std::vector<AceView> entries;
  if (acl == nullptr) {
    return entries;
  }
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(acl, i, &ace)) {
      break;
    }
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    AceView view{header->AceType, header->AceFlags, 0, {}};
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_DENIED_ACE_TYPE) {
      // Deny entries have the same layout as allow entries, so one cast serves both.
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      view.mask = allowed->Mask;
      view.sid = sid_text(&allowed->SidStart);
    }
    entries.push_back(view);
  }
  return entries;
}

struct PipeAcl {
  win32::UniqueLocalMemory descriptor;
  std::vector<AceView> entries;
  bool read = false;
};

// The pipe's own access list, read through a client handle to it (so the pipe must take a client).
// Windows maps the generic right to the pipe's specific rights when it stores the list; Wine keeps
// it as given.
inline PipeAcl read_pipe_acl(const std::string& name) {
  PipeAcl result;
  const std::wstring full = L"\\\\.\\pipe\\" + from_utf8(name);
  win32::UniqueHandle handle(
      CreateFileW(full.c_str(), GENERIC_READ | READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!handle) {
    return result;
  }
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(handle.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                      &descriptor) != ERROR_SUCCESS) {
    return result;
  }
  result.descriptor.reset(descriptor);
  result.entries = acl_entries(dacl);
  result.read = true;
  return result;
}

inline std::wstring process_user_sid() {
  win32::UniqueHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) {
    return {};
  }
  DWORD size = 0;
  // Called without a buffer just to learn the size needed.
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<std::uint8_t> buffer(size);
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
    return {};
  }
  return sid_text(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
}

}  // namespace platf::dxgi::testing
