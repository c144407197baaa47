// moxstd::TList_Base: an intrusive doubly linked ring.
//
// Elements embed a moxstd::TListElement_Link and are linked into the ring
// through it; the list never allocates, copies or frees elements, so an
// element must stay alive while it is linked and must be linked into one
// list at a time. The head is a link of its own: an empty list's head points
// at itself both ways, begin() is head.next and end() is the head.
//
// Typed lists are built on top by embedding the link as the first member
// (or by converting with offsetof) in the component that owns the elements.
//
// Public header.
#ifndef ENGINE_MOXSTD_TLIST_H
#define ENGINE_MOXSTD_TLIST_H

#include <cstddef>

namespace moxstd {

struct TListElement_Link {
  TListElement_Link* next;
  TListElement_Link* previous;
};

class TList_Base {
 public:
  typedef bool (*Predicate)(TListElement_Link* element, void* context);

  TList_Base() { head_.next = head_.previous = &head_; }
  TList_Base(const TList_Base&) = delete;
  TList_Base& operator=(const TList_Base&) = delete;

  TListElement_Link* begin() { return head_.next; }
  TListElement_Link* end() { return &head_; }
  TListElement_Link* back() { return head_.previous; }
  bool empty() const { return head_.next == &head_; }

  // Link `element` right after (before) `position`, which is a linked
  // element or end(). 0 for a null element, else 1.
  int insert_after(TListElement_Link* element, TListElement_Link* position);
  int insert_before(TListElement_Link* element, TListElement_Link* position);
  // Unlinks the element at `position` and returns the one that followed it
  // (end() after the last). The head itself is never erased: null.
  TListElement_Link* erase(TListElement_Link* position);
  // Unlinks every element, from the back; elements are not freed.
  void clear();
  // Number of elements, by walking the ring.
  size_t size() const;
  // The first element from the front for which predicate(element, context)
  // is true; end() when none.
  TListElement_Link* find(Predicate predicate, void* context);

 private:
  TListElement_Link head_;
};

}  // namespace moxstd

#endif  // ENGINE_MOXSTD_TLIST_H
