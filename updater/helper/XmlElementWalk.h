// The element walk shared by the updater's XML readers (index files, sites
// files and "updcfg.xml"): a recursive walk over the LAX pull reader with a
// nesting limit, a stack of element names, a skip depth for unrecognised
// elements, and errors caught once, at the innermost level, and turned into
// a failed parse.
//
// A reader derives from XmlElementWalk, handles OnStartElement and says how
// it reports its failures; the walk keeps the name stack: on every start the
// name of the element last started is pushed (except for the first element,
// which has no parent), so the top of the stack is the parent of the element
// being started; on every end the top is popped back into the current name.
// An element nested in one of the same name is pushed like any other, so the
// stack and the skip depth stay in step with the document.
#ifndef UPDATER_HELPER_XMLELEMENTWALK_H
#define UPDATER_HELPER_XMLELEMENTWALK_H

#include <deque>
#include <string>

#include "updater/helper/LaxXmlReader.h"
#include "updater/helper/STRING.h"

// Deepest nesting of elements with content; an element at this level must
// be an empty-element tag.
const int kMaxXmlNesting = 20;

class XmlElementWalk {
 public:
  virtual ~XmlElementWalk() {}

  // Reads every element at the reader's level and, recursively, their
  // content; depth is 0 for the document. True when the level was read.
  bool Parse(LAX::XmlReader& reader, int depth);

 protected:
  XmlElementWalk() : m_skipDepth(0) {}

  // Called for every start tag after the name stack has been updated. May
  // throw std::invalid_argument (or any std::exception) to fail the parse.
  virtual void OnStartElement(const STRING& name, const LAX::Attributes& attributes) = 0;
  // The nesting is deeper than kMaxXmlNesting; the parse fails.
  virtual void OnTooDeep() = 0;
  // Exceptions caught by the walk: the reader's syntax errors and others.
  virtual void OnXmlException(const std::string& text) = 0;
  virtual void OnException(const std::string& text) = 0;
  // A strict walk fails on a negative result of ReadStartTag or ReadEndTag
  // and logs it through OnReadError; a lax one ends the level on any result
  // other than 0 of ReadStartTag and never looks at ReadEndTag.
  virtual bool IsStrict() const { return false; }
  virtual void OnReadError(int /*result*/) {}

  // The parent of the element being started (the top of the name stack), or
  // NULL for the first element.
  const STRING* EnclosingName() const { return m_nameStack.empty() ? nullptr : &m_nameStack.back(); }

  std::deque<STRING> m_nameStack;
  STRING m_currentName;
  int m_skipDepth;

 private:
  void TrackStart(const STRING& name);
  void TrackEnd();
  bool ParseLevel(LAX::XmlReader& reader, int depth);
};

// The value of the first attribute named `name`, else `fallback`.
STRING FindAttribute(const LAX::Attributes& attributes, const char* name, const char* fallback);

#endif  // UPDATER_HELPER_XMLELEMENTWALK_H
