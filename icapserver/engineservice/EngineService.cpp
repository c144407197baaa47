#include "icapserver/engineservice/EngineService.h"

namespace {

bool service_started = false;

}  // namespace

void MoxEngine_Init() {
  if (service_started) return;
  service_started = true;
}

void MoxEngine_Finit() { service_started = false; }
