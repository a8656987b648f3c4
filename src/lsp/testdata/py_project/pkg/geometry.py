"""Shapes."""


def area(width, height):
    """Return the area of a rectangle."""
    return width * height


class Circle:
    def __init__(self, radius):
        self.radius = radius

    def diameter(self):
        return 2 * self.radius
