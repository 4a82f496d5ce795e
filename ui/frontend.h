// What a front-end (terminal or window) does for the application: wait for and wake the loop,
// show forms and follow their changes, measure texts, take screenshots. Only the
// class-library layer and its front-ends use this interface; the program never does.
#pragma once

#include <cstdint>
#include <string>

#include "ui/controls.h"
#include "ui/font.h"

namespace ui {

class Form;

// Width and height of a text drawn in a font.
struct TextExtent {
  int width = 0;
  int height = 0;
};

// The fixed measure of the terminal front-end, also used before any front-end runs: a width
// table per family kind scaled by the font's pixel height, so results are repeatable.
// With wrapWidth > 0 lines are broken at blanks to fit that width. "\n" starts a new line.
TextExtent FixedMeasure(const Font& font, const std::string& bytes, int wrapWidth);
// Pixel height of one line of text in this font (fixed measure).
int FixedLineHeight(const Font& font);
// The running front-end's measure (the fixed one when none runs).
TextExtent MeasureText(const Font& font, const std::string& bytes, int wrapWidth);

class FrontEnd {
 public:
  virtual ~FrontEnd() = default;
  virtual const char* Name() const = 0;

  // Any thread: makes a running or the next Wait return. Must latch.
  virtual void Wake() = 0;
  // User-interface thread: blocks until woken, `realNanos` passed (< 0: no limit) or a
  // front-end event arrived.
  virtual void Wait(std::int64_t realNanos) = 0;
  // User-interface thread: handles the front-end's own pending events; true when one ran.
  virtual bool Dispatch() { return false; }
  // User-interface thread, when nothing else is pending: the user's turn (the terminal reads
  // an answer for the active form). True when something was done.
  virtual bool Idle() { return false; }
  // The end of input was reached and nothing can be answered any more.
  virtual bool InputEnded() const { return false; }

  virtual void FormShown(Form& /*form*/) {}
  virtual void FormHidden(Form& /*form*/) {}
  virtual void ControlChanged(Control& /*control*/, Change /*what*/) {}
  // The control is being destroyed: forget it (its virtual functions must not be called).
  virtual void ControlDestroyed(Control& /*control*/) {}
  // The loop finished a turn: show what changed. `settled`: the program is idle and its
  // timers have run, so changes made by timers are shown too.
  virtual void Flush(bool /*settled*/) {}
  // The size of a text in a font as this front-end draws it.
  virtual TextExtent Measure(const Font& font, const std::string& bytes, int wrapWidth) {
    return FixedMeasure(font, bytes, wrapWidth);
  }
  virtual bool Screenshot(Form& /*form*/, const std::string& /*path*/) { return false; }
  // The screen's size, for centred forms.
  virtual TextExtent ScreenSize() { return {1024, 768}; }
  // The loop ended (Run returns or the application is reset).
  virtual void Finish() {}
};

}  // namespace ui
