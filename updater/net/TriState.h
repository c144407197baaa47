// TriState: a yes/no value that may also be unknown (-1 unknown, 0 no, 1 yes).
//
// From a bool: yes when true. From an int: positive is yes, 0 is no, negative
// is unknown.
#ifndef UPDATER_NET_TRISTATE_H
#define UPDATER_NET_TRISTATE_H

class TriState {
 public:
  TriState() : m_value(-1) {}
  TriState(bool value) : m_value(value ? 1 : 0) {}
  TriState(int value) : m_value(FromInt(value)) {}

  TriState& operator=(bool value) {
    m_value = value ? 1 : 0;
    return *this;
  }
  TriState& operator=(int value) {
    m_value = FromInt(value);
    return *this;
  }

  bool IsKnown() const { return m_value != -1; }
  bool IsYes() const { return m_value == 1; }
  int Value() const { return m_value; }

 private:
  static int FromInt(int value) { return value > 0 ? 1 : (value == 0 ? 0 : -1); }

  int m_value;
};

#endif  // UPDATER_NET_TRISTATE_H
