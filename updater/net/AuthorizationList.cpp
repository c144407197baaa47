/*
 * Holds the order in which proxy authorization types are tried and a cursor that walks through it.
 * A caller filters the entries, places the cursor, reads the entry under it and steps on after a
 * refusal. Copying, assigning and filtering put the cursor on the first entry whether or not it
 * needs credentials, while Rewind and Next honour that need. A caller without credentials
 * therefore has to rewind after a filter, and a position reached earlier is lost by filtering.
 */
#include "updater/net/AuthorizationList.h"

#include <strings.h>

#include <new>

std::string AuthorizationTypeText(const int& type) {
  switch (type) {
    case kAuthNotDefined:
      return "authorization is not defined";
    case kAuthNone:
      return "no authorization";
    case kAuthBasic:
      return "Basic authorization";
    case kAuthNtlm:
      return "NTLM authorization";
    case kAuthNtlmWithCredentials:
      return "NTLM authorization (with credentials)";
    default:
      return "unknown authorization type " + std::to_string(type);
  }
}

std::string AuthorizationPhaseText(const int& phase) {
  switch (phase) {
    case 0:
      return "no information about authorization";
    case 1:
      return "authorization is not required";
    case 2:
      return "basic authorization is required";
    case 3:
      return "about to sent initial NTLM token";
    case 4:
      return "NTLM token has been obtained";
    case 5:
      return "connection is NTLM-authorized";
    default:
      return "unknown authorization phase " + std::to_string(phase);
  }
}

// The position is not copied: a copy of a list standing on its third entry starts at the first.
AuthorizationList::AuthorizationList(const AuthorizationList& other) : m_entries(other.m_entries) {
  SetCursorToFirst();
}

// Assigning a list to itself keeps the entries but still moves the cursor back to the start.
AuthorizationList& AuthorizationList::operator=(const AuthorizationList& other) {
  if (this != &other) m_entries = other.m_entries;
  SetCursorToFirst();
  return *this;
}

// False means that memory ran out; the list and its cursor are then as they were before.
bool AuthorizationList::Add(const int& type, bool needsCredentials) {
  Entry entry;
  entry.type = type;
  entry.needsCredentials = needsCredentials;
  try {
    m_entries.push_back(entry);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // Only the first entry sets the cursor, so adding to a list that has been walked to its end does
  // not restart it.
  if (m_entries.size() == 1) m_current = 0;
  return true;
}

// `out` is left untouched when false is returned.
bool AuthorizationList::GetCurrent(Entry& out) const {
  if (m_current == kNone || m_current >= m_entries.size()) return false;
  out = m_entries[m_current];
  return true;
}

void AuthorizationList::Rewind(bool haveCredentials) {
  m_current = kNone;
  for (size_t i = 0; i < m_entries.size(); ++i) {
    if (!m_entries[i].needsCredentials || haveCredentials) {
      m_current = i;
      return;
    }
  }
}

void AuthorizationList::Next(bool haveCredentials) {
  // Without this test kNone + 1 would wrap to 0 and an exhausted walk would begin again at the
  // first entry.
  if (m_current == kNone) return;
  for (size_t i = m_current + 1; i < m_entries.size(); ++i) {
    if (!m_entries[i].needsCredentials || haveCredentials) {
      m_current = i;
      return;
    }
  }
  m_current = kNone;
}

// Empty scheme texts are passed over, so even kAuthNone needs one non-empty scheme to match. An
// entry of an undefined or unknown type never matches.
bool AuthorizationList::Matches(const Entry& entry, const std::vector<std::string>& schemes) {
  for (const std::string& scheme : schemes) {
    if (scheme.empty()) continue;
    switch (entry.type) {
      case kAuthNone:
        return true;
      case kAuthBasic:
        if (scheme.size() >= 4 && strncasecmp(scheme.c_str(), "Basic", 4) == 0) return true;
        break;
      case kAuthNtlm:
      case kAuthNtlmWithCredentials:
        // Only the start of the text is compared, ignoring case, so data after the scheme name
        // does not matter: "ntlm abc" matches both NTLM types.
        if (scheme.size() >= 4 && strncasecmp(scheme.c_str(), "NTLM", 4) == 0) return true;
        break;
      default:
        break;
    }
  }
  return false;
}

// The result is true even when no entry matches; the list is then empty and without a cursor,
// which IsEmpty reveals.
bool AuthorizationList::KeepSchemes(const std::vector<std::string>& schemes) {
  if (m_entries.empty() || schemes.empty()) return true;
  std::vector<Entry> kept;
  for (const Entry& entry : m_entries) {
    if (Matches(entry, schemes)) kept.push_back(entry);
  }
  // Swapping in a finished list means that an allocation failure while building it leaves the old
  // entries intact.
  m_entries.swap(kept);
  SetCursorToFirst();
  return true;
}

bool AuthorizationList::KeepCredentialTypes() {
  std::vector<Entry> kept;
  for (const Entry& entry : m_entries) {
    if (entry.needsCredentials) kept.push_back(entry);
  }
  m_entries.swap(kept);
  SetCursorToFirst();
  return true;
}

std::string AuthorizationList::ToString() const {
  if (m_entries.empty()) return "none";
  std::string text;
  for (size_t i = 0; i < m_entries.size(); ++i) {
    if (i > 0) text += ", ";
    text += AuthorizationTypeText(m_entries[i].type);
  }
  return text;
}
