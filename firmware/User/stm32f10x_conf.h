#pragma once
// The peripheral-library modules this firmware uses.

#include "Libraries/FWlib/inc/misc.h"
#include "Libraries/FWlib/inc/stm32f10x_dma.h"
#include "Libraries/FWlib/inc/stm32f10x_exti.h"
#include "Libraries/FWlib/inc/stm32f10x_fsmc.h"
#include "Libraries/FWlib/inc/stm32f10x_gpio.h"
#include "Libraries/FWlib/inc/stm32f10x_rcc.h"
#include "Libraries/FWlib/inc/stm32f10x_sdio.h"
#include "Libraries/FWlib/inc/stm32f10x_tim.h"
#include "Libraries/FWlib/inc/stm32f10x_usart.h"
#include "Libraries/device/stm32f10x.h"
