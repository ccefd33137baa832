// Meeting point for a fixed number of threads (DMAI Rendezvous). Forcing it
// releases every waiter and lets later meets pass until it is reset.
#pragma once
#include "platform/dmai/dmai.h"

struct Rendezvous_Attrs { Int dummy; };
extern const Rendezvous_Attrs Rendezvous_Attrs_DEFAULT;
typedef struct Rendezvous_Object* Rendezvous_Handle;

Rendezvous_Handle Rendezvous_create(Int count, const Rendezvous_Attrs* attrs);
void Rendezvous_meet(Rendezvous_Handle h);
void Rendezvous_force(Rendezvous_Handle h);
void Rendezvous_reset(Rendezvous_Handle h);
// Lowers the number of parties (for threads that were never started).
void Rendezvous_setCount(Rendezvous_Handle h, Int count);
Int Rendezvous_delete(Rendezvous_Handle h);
