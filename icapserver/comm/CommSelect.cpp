// Comm select loops: connections armed for readiness, one pass at a time.
#include <initializer_list>

#include "icapserver/comm/CommPrivate.h"

// ---- Select loops -------------------------------------------------------------

void Comm_Select_Init(Comm_Select_State* state) {
  state->active = nullptr;
  state->spare = nullptr;
}

void Comm_Select_Finit(Comm_Select_State* state) {
  for (Comm_Select_Entry** list : {&state->active, &state->spare}) {
    while (*list) {
      Comm_Select_Entry* e = *list;
      *list = e->next;
      comm_free(e);
    }
  }
}

int Comm_Set_Select(Comm_Select_State* state, Comm_Connection* conn, int kind, Comm_Select_Handler handler,
                    void* user) {
  // A descriptor that a select set cannot hold is refused here, so that a
  // pass never writes past its sets.
  if (!comm_fd_fits(kind == 0 ? conn->rfd : conn->wfd)) return COMM_SYSTEM;
  for (Comm_Select_Entry* e = state->active; e; e = e->next) {
    if (e->kind == kind && e->conn->rfd == conn->rfd && e->conn->wfd == conn->wfd) {
      if (e->done) {
        e->conn = conn;
        e->handler = handler;
        e->user = user;
        e->done = 0;
      }
      return COMM_OK;
    }
  }
  Comm_Select_Entry* e = state->spare;
  if (e) {
    state->spare = e->next;
  } else {
    e = static_cast<Comm_Select_Entry*>(comm_malloc(sizeof(Comm_Select_Entry)));
    if (e == nullptr) return COMM_SYSTEM;
  }
  *e = Comm_Select_Entry{kind, conn, handler, user, 0, state->active};
  state->active = e;
  return COMM_OK;
}

namespace {

comm_fdset_reg* RegistrationOf(const Comm_Connection* conn) {
  comm_fdset_reg* first = nullptr;
  for (comm_fdset_reg* r = comm_state().fdsets; r; r = r->next) {
    if (r->type == conn->type) return r;
    first = r;  // the list is newest first: the last one is the first made
  }
  return first;
}

void Retire(Comm_Select_State* state, Comm_Select_Entry* e, int spare_noted) {
  for (Comm_Select_Entry** link = &state->active; *link; link = &(*link)->next) {
    if (*link == e) {
      *link = e->next;
      break;
    }
  }
  if (spare_noted < 100) {
    e->next = state->spare;
    state->spare = e;
  } else {
    comm_free(e);
  }
}

}  // namespace

int Comm_Select(Comm_Select_State* state, struct timeval* timeout) {
  if (state->active == nullptr) return COMM_SYSTEM;
  for (Comm_Select_Entry* e = state->active; e; e = e->next) {
    comm_fdset_reg* reg = RegistrationOf(e->conn);
    if (reg == nullptr) return COMM_SYSTEM;
    reg->ops->add(e->conn, e->kind == 0 ? reg->read_set : reg->write_set);
  }
  int spare_noted = 0;
  for (Comm_Select_Entry* e = state->spare; e; e = e->next) ++spare_noted;
  int rc = COMM_OK;
  bool waited = false;
  for (comm_fdset_reg* reg = comm_state().fdsets; reg; reg = reg->next) {
    const Comm_FdSet_Ops* ops = reg->ops;
    if (ops->empty(reg->read_set) && ops->empty(reg->write_set)) continue;
    waited = true;
    const int ready = ops->wait(reg->read_set, reg->write_set, timeout);
    if (comm_stopped) {
      ops->clear(reg->read_set);
      ops->clear(reg->write_set);
      return COMM_SYSTEM;
    }
    if (ready < 0) rc = COMM_SYSTEM;
    if (ready > 0) {
      // Entries armed by handlers go to the front and wait for the next pass;
      // the walk goes on from the entry it has reached.
      Comm_Select_Entry* e = state->active;
      while (e) {
        Comm_Select_Entry* next = e->next;
        if (RegistrationOf(e->conn) == reg && !e->done &&
            ops->test(e->conn, e->kind == 0 ? reg->read_set : reg->write_set)) {
          e->done = 1;
          e->handler(e->conn, e->user);
          next = e->next;
          if (e->done) Retire(state, e, spare_noted);
        }
        e = next;
      }
    }
    ops->clear(reg->read_set);
    ops->clear(reg->write_set);
  }
  // Entries whose descriptors are gone leave nothing to wait for; a loop of
  // passes must not spin on them.
  return waited ? rc : COMM_SYSTEM;
}
