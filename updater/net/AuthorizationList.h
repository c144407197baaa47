// AuthorizationList: the ordered proxy authorization types the updater may
// try on an HTTP proxy, with a cursor on the type in use.
//
// The settings fill it, the remote download rewinds and filters it, and the
// HTTP facility narrows a copy to the schemes a proxy offers in its
// "proxy-authenticate:" lines and steps through it after each refusal.
#ifndef UPDATER_NET_AUTHORIZATIONLIST_H
#define UPDATER_NET_AUTHORIZATIONLIST_H

#include <cstddef>
#include <string>
#include <vector>

// Authorization types.
enum AuthorizationType {
  kAuthNotDefined = 0,
  kAuthNone = 1,   // no authorization: matches any offered scheme
  kAuthBasic = 2,  // "Basic"
  kAuthNtlm = 3,   // "NTLM" without credentials
  kAuthNtlmWithCredentials = 4,
};

// Trace texts of a type and of an authorization phase of the HTTP facility.
std::string AuthorizationTypeText(const int& type);
std::string AuthorizationPhaseText(const int& phase);

class AuthorizationList {
 public:
  struct Entry {
    Entry() : type(kAuthNotDefined), needsCredentials(false) {}
    int type;
    bool needsCredentials;  // usable only when a user name and password are known
  };

  AuthorizationList() : m_current(kNone) {}
  // A copy of the entries; the cursor stands on the first one.
  AuthorizationList(const AuthorizationList& other);
  AuthorizationList& operator=(const AuthorizationList& other);
  virtual ~AuthorizationList() {}

  // Appends an entry; the first entry of an empty list becomes the cursor.
  bool Add(const int& type, bool needsCredentials);
  bool IsEmpty() const { return m_entries.empty(); }
  // The cursor's entry; false when there is no cursor.
  bool GetCurrent(Entry& out) const;
  // Cursor to the first usable entry (or none).
  void Rewind(bool haveCredentials);
  // Cursor to the next usable entry after it (or none); nothing without a
  // cursor.
  void Next(bool haveCredentials);
  // Keeps the entries that match one of the offered schemes (each the value
  // of one "proxy-authenticate:" line, leading blanks removed); nothing
  // changes for an empty list or no offered scheme. Cursor to the first.
  bool KeepSchemes(const std::vector<std::string>& schemes);
  // Keeps the entries that need credentials. Cursor to the first.
  bool KeepCredentialTypes();
  // The type texts joined by ", ", or "none".
  std::string ToString() const;

 private:
  static const size_t kNone = static_cast<size_t>(-1);
  static bool Matches(const Entry& entry, const std::vector<std::string>& schemes);
  void SetCursorToFirst() { m_current = m_entries.empty() ? kNone : 0; }

  std::vector<Entry> m_entries;
  size_t m_current;  // kNone: no cursor
};

#endif  // UPDATER_NET_AUTHORIZATIONLIST_H
