/*
 * Walks XML elements depth first, one ParseLevel call for each level of nesting. Parse wraps each
 * level with the depth limit and the exception handlers, and a false result ends all outer levels.
 * The derived reader sees each start tag through OnStartElement, with the name stack already
 * updated.
 */
#include "updater/helper/XmlElementWalk.h"

#include <exception>

#include "updater/helper/SafePath.h"

void XmlElementWalk::TrackStart(const STRING& name) {
  if (m_currentName == "" && m_nameStack.empty()) {
    m_currentName = name;
    return;
  }
  m_nameStack.push_back(m_currentName);
  m_currentName = name;
}

void XmlElementWalk::TrackEnd() {
  // An empty stack means the first element is ending: its name stays current and the skip depth is
  // untouched. For b inside a, the end of b makes a current again.
  if (m_nameStack.empty()) return;
  m_currentName = m_nameStack.back();
  m_nameStack.pop_back();
  if (m_skipDepth > 0) --m_skipDepth;
}

bool XmlElementWalk::Parse(LAX::XmlReader& reader, int depth) {
  if (depth + 1 > kMaxXmlNesting) {
    OnTooDeep();
    return false;
  }
  try {
    return ParseLevel(reader, depth);
  } catch (const LAX::XmlException& error) {
    OnXmlException(PrintableText(error.what()));
  } catch (const std::exception& error) {
    OnException(PrintableText(error.what()));
  }
  return false;
}

bool XmlElementWalk::ParseLevel(LAX::XmlReader& reader, int depth) {
  LAX::XmlElement element;
  LAX::Attributes attributes;
  for (;;) {
    int result = reader.ReadStartTag(element, 0);
    if (result > 0) return true;
    if (result < 0) {
      if (!IsStrict()) return true;
      OnReadError(result);
      return false;
    }
    element.GetAttributes(attributes);
    TrackStart(STRING(element.NameString()));
    OnStartElement(m_currentName, attributes);
    // A failure returns before TrackEnd, so the stack keeps the names that were open at that
    // point.
    if (!element.IsSelfClosed() && !Parse(reader, depth + 1)) return false;
    TrackEnd();
    result = reader.ReadEndTag(element);
    if (!IsStrict() || result == 0) continue;
    if (result > 0) return true;
    OnReadError(result);
    return false;
  }
}

STRING FindAttribute(const LAX::Attributes& attributes, const char* name, const char* fallback) {
  for (const auto& attribute : attributes) {
    if (attribute.first == name) return STRING(attribute.second);
  }
  return STRING(fallback);
}
