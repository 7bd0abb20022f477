#include "lookup_place.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <vector>

#include "../ascii.h"

namespace qrc::platform {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Each line of `text` without its comment ('#' to the end of the line) and outer blanks; blank
// lines left out.
std::vector<std::string_view> ContentLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    line = Trimmed(line.substr(0, line.find('#')));
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// The next blank-separated word of `text`, taken off its front.
std::string_view NextWord(std::string_view& text) {
  text = Trimmed(text);
  std::size_t end = 0;
  while (end < text.size() && !IsBlank(text[end])) ++end;
  const std::string_view word = text.substr(0, end);
  text.remove_prefix(end);
  return word;
}

bool IsAddress(std::string_view text) {
  if (text.size() >= INET6_ADDRSTRLEN) return false;
  const std::string terminated(text);
  std::array<unsigned char, sizeof(in6_addr)> bytes{};
  return ::inet_pton(AF_INET, terminated.c_str(), bytes.data()) == 1 ||
         ::inet_pton(AF_INET6, terminated.c_str(), bytes.data()) == 1;
}

bool IsNameCharacter(char c) { return IsAlpha(c) || IsDigit(c) || c == '_' || c == '-'; }

// Takes a name (a database's, a source's, a status's, an action's: letters, digits, '_', '-') off
// the front of `text`; empty when there is none.
std::string_view TakeName(std::string_view& text) {
  std::size_t end = 0;
  while (end < text.size() && IsNameCharacter(text[end])) ++end;
  const std::string_view name = text.substr(0, end);
  text.remove_prefix(end);
  return name;
}

void SkipBlanks(std::string_view& text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
}

// One source's actions, "[STATUS=ACTION ...]" with '!' before a status for every status but that
// one, taken off the front of `text` (which starts with '['): whether a success goes on to the
// next source (continue, merge) rather than returning, or nothing when they cannot be read.
std::optional<bool> TakeActions(std::string_view& text) {
  static constexpr std::array<std::string_view, 4> kStatuses = {"success", "notfound", "unavail",
                                                                "tryagain"};
  static constexpr std::array<std::string_view, 3> kActions = {"return", "continue", "merge"};
  const auto is_one_of = [](std::string_view word, const auto& words) {
    for (std::string_view w : words) {
      if (EqualsIgnoringAsciiCase(word, w)) return true;
    }
    return false;
  };
  text.remove_prefix(1);
  bool goes_on = false;
  bool any = false;
  for (;;) {
    SkipBlanks(text);
    if (!text.empty() && text.front() == ']') break;
    const bool negated = !text.empty() && text.front() == '!';
    if (negated) text.remove_prefix(1);
    const std::string_view status = TakeName(text);
    SkipBlanks(text);
    if (!is_one_of(status, kStatuses) || text.empty() || text.front() != '=') return std::nullopt;
    text.remove_prefix(1);
    SkipBlanks(text);
    const std::string_view action = TakeName(text);
    if (!is_one_of(action, kActions)) return std::nullopt;
    // The action is what a success does when the item names success, or names another status
    // after '!'; the last such item counts.
    if (negated != EqualsIgnoringAsciiCase(status, "success")) {
      goes_on = !EqualsIgnoringAsciiCase(action, "return");
    }
    any = true;
  }
  text.remove_prefix(1);
  if (!any) return std::nullopt;
  return goes_on;
}

// Of a `hosts:` line's sources (what follows the colon): true when the first is `files` and a
// success there returns; false when not, or when the list cannot be read (each source a name,
// followed by one bracketed list of actions at most).
bool FilesFirstAndFinal(std::string_view sources) {
  bool files_first = false;
  bool first = true;
  for (;;) {
    SkipBlanks(sources);
    if (sources.empty()) return files_first;
    const std::string_view source = TakeName(sources);
    if (source.empty() ||
        (!sources.empty() && !IsBlank(sources.front()) && sources.front() != '[')) {
      return false;
    }
    bool goes_on = false;
    SkipBlanks(sources);
    if (!sources.empty() && sources.front() == '[') {
      const std::optional<bool> actions = TakeActions(sources);
      if (!actions) return false;
      goes_on = *actions;
      if (!sources.empty() && !IsBlank(sources.front())) return false;
    }
    if (first) files_first = source == "files" && !goes_on;
    first = false;
  }
}

// Whether nsswitch.conf sends a host lookup to the hosts file first and stops there on success:
// false too when any line is not "database: sources", or there is not exactly one `hosts:` line.
bool LooksUpFilesFirst(std::string_view nsswitch) {
  int hosts_lines = 0;
  bool files_first = false;
  for (std::string_view line : ContentLines(nsswitch)) {
    const std::string_view database = TakeName(line);
    SkipBlanks(line);
    if (database.empty() || line.empty() || line.front() != ':') return false;
    line.remove_prefix(1);
    if (database == "hosts") {
      ++hosts_lines;
      files_first = FilesFirstAndFinal(line);
    }
  }
  return hosts_lines == 1 && files_first;
}

// Whether a line of the hosts file ("address name [alias...]") names `host`: nothing when any line
// cannot be read so.
std::optional<bool> HostsFileNames(std::string_view hosts, std::string_view host) {
  bool named = false;
  for (std::string_view line : ContentLines(hosts)) {
    if (!IsAddress(NextWord(line))) return std::nullopt;
    bool any_name = false;
    for (std::string_view name = NextWord(line); !name.empty(); name = NextWord(line)) {
      any_name = true;
      if (EqualsIgnoringAsciiCase(name, host)) named = true;
    }
    if (!any_name) return std::nullopt;
  }
  return named;
}

}  // namespace

LookupPlace PlaceOfLookup(std::string_view host, const FileReader& read) {
  if (IsAddress(host)) return LookupPlace::kCallingThread;
  const std::optional<std::string> nsswitch = read(kNsswitchPath);
  if (!nsswitch || !LooksUpFilesFirst(*nsswitch)) return LookupPlace::kHelperThread;
  const std::optional<std::string> hosts = read(kHostsPath);
  if (!hosts || host.empty()) return LookupPlace::kHelperThread;
  return HostsFileNames(*hosts, host).value_or(false) ? LookupPlace::kCallingThread
                                                      : LookupPlace::kHelperThread;
}

}  // namespace qrc::platform
