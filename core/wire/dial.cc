/*
 * Builds the option lists, argument vectors and socket paths for running the OpenSSH client, and
 * runs it briefly to stop a master or resolve a name. A Dial's fields enter these words as they
 * are, so `refusal` has to be asked before `opts_as` and `ssh_command` are used. Socket paths are
 * computed from the fields each time, so equal dials meet at one master and a later close finds it
 * again. A jump host gets its own options and master inside a ProxyCommand.
 */
#include "core/wire/dial.h"

#include <openssl/evp.h>

#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "core/config/workers.h"
#include "core/text/decimal.h"
#include "core/text/trim.h"
#include "core/text/utf8.h"
#include "core/wire/ssh_process.h"
#include "core/wire/ssh_words.h"

namespace merovane::core::wire {

namespace {

std::string_view after_last_at(std::string_view host) {
  auto at = host.rfind('@');
  return at == std::string_view::npos ? host : host.substr(at + 1);
}

std::string opt_known_hosts(const paths::Paths& dirs) {
  return "UserKnownHostsFile=" + (dirs.home / "known_hosts").string();
}

std::string opt_identity(const paths::Paths& dirs) {
  return "IdentityFile=" + dirs.home.string() + "/id_ed25519";
}

// Riding uses the master on the socket if there is one and otherwise connects without leaving a
// master behind. The other mode starts one on demand, which lingers for 90 seconds after its last
// session.
void push_master_opts(std::vector<std::string>& opts, bool ride, const std::filesystem::path& sock) {
  if (ride) {
    opts.push_back("ControlMaster=no");
    opts.push_back("ControlPath=" + sock.string());
  } else {
    opts.push_back("ControlMaster=auto");
    opts.push_back("ControlPath=" + sock.string());
    opts.push_back("ControlPersist=90s");
  }
}

// Shows a refused text with its control characters visible, so that a log line quoting it stays
// one line.
std::string visible(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> ssh_word_refusal(std::string_view what, std::string_view text) {
  if (!text.empty() && text.front() == '-') {
    return fmt::format("refused {} \"{}\": it begins with \"-\"", what, visible(text));
  }
  for (unsigned char c : text) {
    if (c == ' ' || c < 0x20 || c == 0x7f) {
      return fmt::format("refused {} \"{}\": it holds white space or control characters", what,
                         visible(text));
    }
  }
  return std::nullopt;
}

std::optional<Dial> Dial::to_worker(const config::WorkerEntry& row) {
  if (!row.host) return std::nullopt;
  return Dial{*row.host, row.id, row.proxy_jump, row.port};
}

Dial Dial::direct(std::string_view host) {
  return Dial{std::string(host), config::canonical_id(host), std::nullopt, std::nullopt};
}

std::optional<std::string> Dial::refusal() const {
  if (auto r = ssh_word_refusal("ssh host", host)) return r;
  if (proxy_jump) {
    if (auto r = ssh_word_refusal("ssh jump host", *proxy_jump)) return r;
  }
  // The id lands in "HostKeyAlias=" and in the pin file, where white space would split it.
  if (auto r = ssh_word_refusal("worker id", id)) return r;
  return std::nullopt;
}

// Hashing keeps the name at 15 characters whatever the key holds, slashes included; Unix socket
// paths have a small length limit, around a hundred bytes.
std::filesystem::path socket_for(const std::filesystem::path& dir, std::string_view key) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_Digest(key.data(), key.size(), digest.data(), &len, EVP_sha256(), nullptr);
  std::string name = "cm-";
  for (int i = 0; i < 6; ++i) name += fmt::format("{:02x}", digest[static_cast<size_t>(i)]);
  return dir / name;
}

// Absent parts leave their field empty: "user@box" on port 2222 with id "box" gives
// "user@box|2222||box". Changing this format moves the socket, and masters already running would
// no longer be found.
std::string Dial::socket_key() const {
  return fmt::format("{}|{}|{}|{}", host, port ? std::to_string(*port) : std::string(),
                     proxy_jump.value_or(""), id);
}

std::filesystem::path Dial::control_socket(const paths::Paths& dirs) const {
  return socket_for(dirs.run, socket_key());
}

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the string is closed, an escaped quote
      // added and the string reopened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string remote_program_word(std::string_view program) {
  std::string_view rest = program;
  // The leading "~/" is set aside just for the test; the whole program is returned. "~/bin/tool"
  // stays as it is, while "~other/tool", "-x", "~/" alone and empty text are quoted.
  if (rest.substr(0, 2) == "~/") rest.remove_prefix(2);
  bool plain = !rest.empty() && rest.front() != '-';
  for (char c : rest) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '/' || c == '.' || c == '_' || c == '+' || c == '-';
    if (!ok) plain = false;
  }
  return plain ? std::string(program) : shell_quote(program);
}

std::vector<std::string> Dial::opts_as(const paths::Paths& dirs, bool ride) const {
  // BatchMode and StrictHostKeyChecking make ssh fail instead of stopping at a prompt, and
  // HostKeyAlias makes it look the host key up under `id`, whatever `host` says.
  std::vector<std::string> opts = {
      opt_known_hosts(dirs),
      "HostKeyAlias=" + id,
      opt_identity(dirs),
      "ConnectTimeout=6",
      "IdentitiesOnly=yes",
      "StrictHostKeyChecking=yes",
      "BatchMode=yes",
      "ServerAliveInterval=15",
  };
  push_master_opts(opts, ride, control_socket(dirs));
  if (port) opts.push_back("Port=" + std::to_string(*port));
  if (proxy_jump) {
    // Options on the outer command line do not reach the jump connection, so the inner ssh gets
    // its own. There is no HostKeyAlias among them: the jump host's key is looked up under its own
    // name.
    std::vector<std::string> jump = {
        opt_known_hosts(dirs), opt_identity(dirs),         "ConnectTimeout=6",
        "IdentitiesOnly=yes",  "StrictHostKeyChecking=yes", "BatchMode=yes",
    };
    // Keyed by the jump host alone, so workers behind the same one share its master.
    push_master_opts(jump, ride, jump_control_socket(dirs, *proxy_jump));
    std::string command = "ssh";
    // ssh hands a ProxyCommand to a shell, so each option is quoted to stay one word.
    for (const auto& o : jump) command += " -o " + shell_quote(o);
    // "--" keeps a jump host from ever being read as an option of the inner ssh.
    command += " -W '[%h]:%p' -- ";
    command += shell_quote(*proxy_jump);
    opts.push_back("ProxyCommand=" + command);
  }
  return opts;
}

std::vector<std::string> Dial::master_opts(const paths::Paths& dirs) const {
  return opts_as(dirs, ride_only());
}

std::vector<std::string> Dial::ssh_command(const std::vector<std::string>& opts) const {
  std::vector<std::string> argv = {"ssh"};
  for (const auto& o : opts) {
    argv.push_back("-o");
    argv.push_back(o);
  }
  argv.push_back("--");
  argv.push_back(host);
  return argv;
}

void Dial::close_master(const paths::Paths& dirs, std::chrono::milliseconds limit) const {
  if (refusal()) return;
  // Stops this dial's master alone; one opened for its jump host has a socket of its own and keeps
  // running.
  close_master_at(control_socket(dirs), host, limit);
}

std::filesystem::path jump_control_socket(const paths::Paths& dirs, std::string_view proxy_jump) {
  return socket_for(dirs.run, fmt::format("jump|{}", proxy_jump));
}

void close_master_at(const std::filesystem::path& socket, std::string_view host,
                     std::chrono::milliseconds limit) {
  // ssh finds the master by ControlPath; `host` is there because the command line needs a
  // destination.
  std::vector<std::string> argv = {"ssh", "-o", "ControlPath=" + socket.string(),
                                   "-O",  "exit", "--", std::string(host)};
  (void)run_child_blocking(argv, ChildCapture::None, limit);
}

bool ride_only() {
  const char* v = std::getenv("MEROVANE_SSH_RIDE_ONLY");
  return v != nullptr && *v != '\0';
}

std::optional<std::string> hostname_from_ssh_g(std::string_view output, std::string_view name) {
  std::string text = core::text::utf8_lossy(output);
  std::string_view rest = text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.substr(0, 9) == "hostname ") {
      std::string_view value = text::trim_ascii_space(line.substr(9));
      // The first "hostname " line decides, and a value equal to `name` yields none because the
      // configuration then adds no other name.
      if (value.empty() || value == name) return std::nullopt;
      return std::string(value);
    }
  }
  return std::nullopt;
}

std::optional<std::string> resolved_hostname(std::string_view host) {
  std::string_view name = after_last_at(host);
  if (ssh_word_refusal("ssh host", name)) return std::nullopt;
  std::vector<std::string> argv = {"ssh", "-G", "--", std::string(name)};
  auto run = run_child_blocking(argv, ChildCapture::Stdout, std::chrono::seconds(10));
  if (!run || run->timed_out) return std::nullopt;
  return hostname_from_ssh_g(run->output, name);
}

bool is_lan_host(std::string_view host) {
  std::string_view h = after_last_at(host);
  h = h.substr(0, h.find(':'));
  if (h.size() >= 6 && h.substr(h.size() - 6) == ".local") return true;
  std::array<int, 4> parts{};
  size_t n = 0;
  while (true) {
    auto dot = h.find('.');
    // Tested before storing, so a fifth part cannot write past `parts`.
    if (n == 4) return false;
    auto v = core::text::parse_decimal<std::uint8_t>(h.substr(0, dot));
    if (!v) return false;
    parts[n++] = *v;
    if (dot == std::string_view::npos) break;
    h.remove_prefix(dot + 1);
  }
  if (n != 4) return false;
  return parts[0] == 10 || (parts[0] == 172 && parts[1] >= 16 && parts[1] <= 31) ||
         (parts[0] == 192 && parts[1] == 168);
}

bool reads_as_no_route(std::string_view stderr_text) {
  std::string lower(stderr_text);
  for (char& c : lower) {
    // Folds A to Z by hand, so the result does not depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.find("no route to host") != std::string::npos ||
         lower.find("host is down") != std::string::npos;
}

}  // namespace merovane::core::wire
