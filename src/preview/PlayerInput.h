#pragma once
// The input of the players that take it from Qt (the editor's preview and the stand-alone viewer): the players'
// shared mapping with Qt's types, and the stamping of queued input with the moments it was made.
#include <QPointF>
#include <QSizeF>

#include <cstdint>

#include "engine/Simulation.h"
#include "platform/ui/EventClock.h"

class QWheelEvent;

namespace fm {

// The players' shared mapping (engine/Player.h) with Qt's types: a point of a view into the screen shown, and a
// wheel event's scroll offset.
QPointF playerPointInScreen(QSizeF viewSize, QSizeF screenSize, QPointF viewPoint);
QPointF playerWheelOffset(const QWheelEvent* event);
// Stamps the input queued since the last tick with the simulation times of the moments it was made, as the process's
// event clock maps them once all of it has come (EventClock::timesOf, then player_event_time). Without a last tick
// (`lastTickTime` 0: the first tick after a pause change) the first event made is the reference: it happens at the
// simulation's present and the others keep their pace after it (a flick whose press unpaused the player, handed over
// together with its moves and release). Answers the seconds the tick at `now` steps: from the reference, the moment
// on the process's clock that the simulation's present stands for (`lastTickTime`, else the first event's moment),
// or 0 without one (no last tick and no events). Main thread.
double playerStampInput(InputEvent* events, const InputMoment* moments, uint32_t count, double lastTickTime,
                        double simulationTime, double now);

}  // namespace fm
