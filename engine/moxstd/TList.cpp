/*
 * Maintains a circular list by rewriting neighbour links, with head_ closing the ring so that
 * inserting or erasing at either end needs no special case.
 */
#include "engine/moxstd/TList.h"

namespace moxstd {

int TList_Base::insert_after(TListElement_Link* element, TListElement_Link* position) {
  if (element == nullptr || position == nullptr) return 0;
  element->previous = position;
  element->next = position->next;
  // The old successor must be updated before position->next is overwritten, as it is reached
  // through that pointer.
  position->next->previous = element;
  position->next = element;
  return 1;
}

int TList_Base::insert_before(TListElement_Link* element, TListElement_Link* position) {
  if (element == nullptr || position == nullptr) return 0;
  // With end() as position this links after the last element, so it appends.
  return insert_after(element, position->previous);
}

TListElement_Link* TList_Base::erase(TListElement_Link* position) {
  if (position == nullptr || position == &head_) return nullptr;
  TListElement_Link* following = position->next;
  position->previous->next = following;
  following->previous = position->previous;
  // Linking the element to itself makes a repeated erase touch only that element.
  position->next = position->previous = position;
  return following;
}

void TList_Base::clear() {
  while (!empty()) erase(head_.previous);
}

size_t TList_Base::size() const {
  size_t count = 0;
  for (const TListElement_Link* link = head_.next; link != &head_; link = link->next) ++count;
  return count;
}

TListElement_Link* TList_Base::find(Predicate predicate, void* context) {
  if (predicate == nullptr) return &head_;
  for (TListElement_Link* link = head_.next; link != &head_; link = link->next) {
    if (predicate(link, context)) return link;
  }
  return &head_;
}

}  // namespace moxstd
