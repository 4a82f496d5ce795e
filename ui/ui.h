// Everything the program uses of the class-library layer.
#pragma once

#include "ui/application.h"
#include "ui/codepage.h"
#include "ui/component.h"
#include "ui/controls.h"
#include "ui/dialogs.h"
#include "ui/font.h"
#include "ui/form.h"
#include "ui/picture.h"
#include "ui/registry.h"
#include "ui/strings.h"
#include "ui/system_menu.h"
#include "ui/thread.h"
#include "ui/types.h"
