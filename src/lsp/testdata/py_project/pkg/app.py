from pkg.geometry import area, Circle


def main():
    c = Circle(3)
    return area(2, 3) + c.diameter() + area(1, 1)
