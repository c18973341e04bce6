// The window's own costs: what a console byte costs the board (the tail's
// append, on the simulation's path) and what drawing the board's parts costs
// a frame (at 60 frames a second a frame has 16.7 ms).

#include <benchmark/benchmark.h>

#include <string>

#include "sim/front/board_painter.h"
#include "sim/front/console_tail.h"

namespace {

using namespace qor::sim;

constexpr const char* kLine = "path = /800480/2.bmp\r\n";

const FontRenderer& fonts() {
  static const FontRenderer renderer;
  return renderer;
}

void BM_ConsoleTailPerByte(benchmark::State& state) {
  ConsoleTail tail(256, 256);
  const std::string line = kLine;
  Ticks now = 0;
  for ([[maybe_unused]] auto _ : state) {
    for (char byte : line) tail.put(++now, byte);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_ConsoleTailPerByte);

// One part of the board redrawn, as a frame does when that part changed.
void BM_PaintPart(benchmark::State& state) {
  const int scale = static_cast<int>(state.range(0));
  const int part = static_cast<int>(state.range(1));
  const Size size = BoardLayout::natural_size(WindowLayout::kBoard, 800, 480, scale);
  const BoardGeometry g = BoardLayout::fit(WindowLayout::kBoard, 800, 480, size);
  Canvas canvas(size.width, size.height, 0);
  BoardPainter painter(fonts());
  ConsoleTail tail(256, 256);
  for (int i = 0; i < 40; ++i) {
    for (const char* p = kLine; *p != '\0'; ++p) tail.put(static_cast<Ticks>(i), *p);
  }
  const ControlsState controls{true, false, true, false, true, "card.img"};
  const StatusState status{"12.345 s of virtual time   1.00x real time", "cannot keep up"};
  for ([[maybe_unused]] auto _ : state) {
    switch (part) {
      case 0:
        painter.paint_console(canvas, g, tail);
        break;
      case 1:
        painter.paint_status(canvas, g, status);
        break;
      case 2:
        painter.paint_controls(canvas, g, controls);
        break;
      default:
        painter.paint_board(canvas, g, "QOR   stack dt, link qspi, touch gt911");
        break;
    }
    benchmark::DoNotOptimize(canvas.pixels().data());
  }
}
BENCHMARK(BM_PaintPart)
    ->ArgNames({"scale", "part"})  // part: 0 console pane, 1 status line, 2 controls, 3 the whole board
    ->ArgsProduct({{1, 2}, {0, 1, 2, 3}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
