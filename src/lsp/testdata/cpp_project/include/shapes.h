/*
 * Declares an abstract shape and an integer sum for a small project.
 */
#pragma once

namespace geo {

class Shape {
 public:
  virtual ~Shape() = default;
  virtual int Area() const = 0;
};

int add(int a, int b);

}  // namespace geo
