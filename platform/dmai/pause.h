// Pause gate shared by the encoder's threads (DMAI Pause): Pause_test blocks
// while the gate is on.
#pragma once
#include "platform/dmai/dmai.h"

struct Pause_Attrs { Int dummy; };
extern const Pause_Attrs Pause_Attrs_DEFAULT;
typedef struct Pause_Object* Pause_Handle;

Pause_Handle Pause_create(const Pause_Attrs* attrs);
void Pause_test(Pause_Handle h);
void Pause_on(Pause_Handle h);
void Pause_off(Pause_Handle h);
Int Pause_delete(Pause_Handle h);
