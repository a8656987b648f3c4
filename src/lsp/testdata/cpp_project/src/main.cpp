/*
 * Implements the sum and one shape; main returns twice(3) plus an area of 2 + 2, which is 10.
 */
#include "shapes.h"

namespace geo {

/// Adds two numbers.
int add(int a, int b) { return a + b; }

int twice(int x) { return add(x, x); }

class Square : public Shape {
 public:
  int Area() const override { return add(side, side); }
  int side = 2;
};

}  // namespace geo

int main() {
  geo::Square sq;
  const geo::Shape& shape = sq;
  return geo::twice(geo::add(1, 2)) + shape.Area();
}
