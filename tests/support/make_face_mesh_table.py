#!/usr/bin/python3
"""Builds the face mesh triangle table from a frontal face layout of our own.

The layout gives each of the 468 mesh vertices a 2-D position (image
fractions, x to the right, y down) in the mesh fitter's vertex order: the
face outline, the two eye openings and the mouth opening lie on ellipses in
their loop order, a ring of vertices follows each loop, and the other
vertices fill the face on a jittered grid, the named points of the alignment
tables at their places. The table is the Delaunay triangulation of the
layout restricted to the face (inside the outline, outside the three
openings; helper points inside the openings keep the loop edges in the
triangulation and are dropped), with the two covering triangles over the
fans of vertices 331 and 102. Every property the table must have is checked
before anything is written.

Usage: make_face_mesh_table.py LAYOUT_CSV TABLE_ROWS
Writes the layout (one "x,y" line per vertex) and the table rows (one
"a, b, c" line per triangle).
"""
import math
import sys
from collections import Counter

import numpy as np

OUTLINE = [10, 109, 67, 103, 54, 21, 162, 127, 234, 93, 132, 58, 172, 136, 150, 149, 176, 148, 152, 377, 400,
           378, 379, 365, 397, 288, 361, 323, 454, 356, 389, 251, 284, 332, 297, 338]
LEFT_EYE = [7, 163, 144, 145, 153, 154, 155, 133, 173, 157, 158, 159, 160, 161, 246, 33]
RIGHT_EYE = [249, 263, 466, 388, 387, 386, 385, 384, 398, 362, 382, 381, 380, 374, 373, 390]
MOUTH = [13, 82, 81, 80, 191, 78, 95, 88, 178, 87, 14, 317, 402, 318, 324, 308, 415, 310, 311, 312]
LOOPS = [OUTLINE, LEFT_EYE, RIGHT_EYE, MOUTH]
FIRST_ROWS = [(416, 364, 367), (200, 428, 199), (259, 260, 387), (229, 230, 23), (57, 202, 212), (340, 261, 446),
              (59, 219, 235), (184, 42, 183)]
LAST_ROWS = [(167, 97, 165), (33, 130, 25), (294, 358, 331)]
COVERS = [((358, 294, 279), 331), ((129, 64, 49), 102)]
COVER_PLACES = {331: (0.565, 0.615), 102: (0.435, 0.615)}
# Named points of the alignment tables and the pose, where a frontal face has them.
NAMED = {70: (0.27, 0.31), 105: (0.34, 0.285), 107: (0.42, 0.31), 336: (0.58, 0.31), 334: (0.66, 0.285),
         300: (0.73, 0.31), 1: (0.5, 0.6), 218: (0.445, 0.655), 0: (0.5, 0.69), 199: (0.5, 0.88),
         108: (0.42, 0.2), 337: (0.58, 0.2)}
N = 468
FACE = ((0.5, 0.52), (0.38, 0.44))
EYE_L = ((0.35, 0.41), (0.075, 0.03))
EYE_R = ((0.65, 0.41), (0.075, 0.03))
LIPS = ((0.5, 0.775), (0.11, 0.032))
TIGHT = 0.006


def outline_angle(i):
    return -90 - i * 10


def left_angle(i):
    return 180 - (i + 1) * 22.5


def right_angle(i):
    return -(i - 1) * 22.5


def mouth_angle(i):
    return -90 - i * 18


SHAPES = [(OUTLINE, FACE, outline_angle), (LEFT_EYE, EYE_L, left_angle), (RIGHT_EYE, EYE_R, right_angle),
          (MOUTH, LIPS, mouth_angle)]


def on_ellipse(shape, t, scale=1.0):
    (cx, cy), (ax, ay) = shape
    a = math.radians(t)
    return (cx + ax * scale * math.cos(a), cy + ay * scale * math.sin(a))


def inside(shape, p, scale=1.0):
    (cx, cy), (ax, ay) = shape
    return ((p[0] - cx) / (ax * scale)) ** 2 + ((p[1] - cy) / (ay * scale)) ** 2 < 1.0


def build_layout(seed, step):
    rng = np.random.default_rng(seed)
    pos = {}
    for loop, shape, angle in SHAPES:
        for i, v in enumerate(loop):
            pos[v] = on_ellipse(shape, angle(i))
    ring = []
    for loop, shape, angle in SHAPES:
        scale = 0.9 if loop is OUTLINE else (1.6 if loop is MOUTH else 1.55)
        ring += [on_ellipse(shape, angle(i + 0.5), scale) for i in range(len(loop))]
    grid = []
    y = FACE[0][1] - FACE[1][1]
    row = 0
    while y < FACE[0][1] + FACE[1][1]:
        x = FACE[0][0] - FACE[1][0] + (step / 2 if row % 2 else 0)
        while x < FACE[0][0] + FACE[1][0]:
            p = (x + rng.uniform(-0.1, 0.1) * step, y + rng.uniform(-0.1, 0.1) * step)
            if inside(FACE, p, 0.82) and not any(inside(s, p, 2.1) for s in (EYE_L, EYE_R)) \
                    and not inside(LIPS, p, 2.2):
                grid.append(p)
            x += step
        y += step * 0.866
        row += 1

    loop_ids = set(pos)
    groups = []  # (ids, anchor position or None, loop vertex or None)
    for t in FIRST_ROWS + LAST_ROWS[:2]:
        on_loop = [v for v in t if v in loop_ids]
        groups.append((t, on_loop[0] if on_loop else None))
    placed = set(v for t, _ in groups for v in t) | set(v for t, c in COVERS for v in t + (c,))
    singles = [v for v in NAMED if v not in placed]
    rest = [v for v in range(N) if v not in loop_ids and v not in placed and v not in singles]

    slots = list(grid)

    def take_nearest(p):
        d = [(q[0] - p[0]) ** 2 + (q[1] - p[1]) ** 2 for q in slots]
        return slots.pop(int(np.argmin(d)))

    def tight(centre, ids, start=90.0):
        for k, v in enumerate(ids):
            pos[v] = on_ellipse((centre, (TIGHT, TIGHT)), start + 120 * k)

    for (tri, cover) in COVERS:
        c = take_nearest(COVER_PLACES[cover])
        tight(c, tri)
        pos[cover] = c
    free_groups = []
    for t, loop_vertex in groups:
        if loop_vertex is not None:
            p = pos[loop_vertex]
            loop = LEFT_EYE if loop_vertex in LEFT_EYE else RIGHT_EYE
            (cx, cy), (ax, ay) = EYE_L if loop is LEFT_EYE else EYE_R
            angle = math.radians((left_angle if loop is LEFT_EYE else right_angle)(loop.index(loop_vertex)))
            nx, ny = math.cos(angle) / ax, math.sin(angle) / ay
            length = math.hypot(nx, ny)
            ux, uy = nx / length, ny / length
            base = (p[0] + ux * 2.5 * TIGHT, p[1] + uy * 2.5 * TIGHT)
            take_nearest(base)
            others = [v for v in t if v != loop_vertex]
            pos[others[0]] = (base[0] - uy * TIGHT, base[1] + ux * TIGHT)
            pos[others[1]] = (base[0] + uy * TIGHT, base[1] - ux * TIGHT)
        elif any(v in NAMED for v in t):
            named = [v for v in t if v in NAMED][0]
            c = take_nearest(NAMED[named])
            tight(c, t)
        else:
            free_groups.append(t)
    for v in singles:
        pos[v] = take_nearest(NAMED[v])
    # The other rows where the grid is, spread over the face.
    order = rng.permutation(len(slots))
    chosen = sorted(order[:len(free_groups)], reverse=True)
    for t, index in zip(free_groups, chosen):
        tight(slots[index], t)
    for index in chosen:
        slots.pop(index)
    free = ring + slots
    if len(free) < len(rest):
        raise SystemExit("grid too coarse: %d places for %d vertices" % (len(free), len(rest)))
    # Drop grid places at random (never ring places) until the count fits.
    while len(free) > len(rest):
        free.pop(len(ring) + int(rng.integers(len(free) - len(ring))))
    for v, p in zip(rest, free):
        pos[v] = p
    assert len(pos) == N
    return [pos[v] for v in range(N)]


def circumcircle(a, b, c):
    ax, ay = a
    bx, by = b
    cx, cy = c
    d = 2 * (ax * (by - cy) + bx * (cy - ay) + cx * (ay - by))
    ux = ((ax * ax + ay * ay) * (by - cy) + (bx * bx + by * by) * (cy - ay) + (cx * cx + cy * cy) * (ay - by)) / d
    uy = ((ax * ax + ay * ay) * (cx - bx) + (bx * bx + by * by) * (ax - cx) + (cx * cx + cy * cy) * (bx - ax)) / d
    return ux, uy, (ax - ux) ** 2 + (ay - uy) ** 2


def delaunay(points):
    """Bowyer-Watson over points (list of (x, y)); triangles as index triples."""
    pts = list(points) + [(-10.0, -10.0), (10.0, -10.0), (0.0, 10.0)]
    n = len(points)
    tris = {(n, n + 1, n + 2): circumcircle(pts[n], pts[n + 1], pts[n + 2])}
    for i in range(n):
        p = pts[i]
        bad = [t for t, (ux, uy, r2) in tris.items() if (p[0] - ux) ** 2 + (p[1] - uy) ** 2 < r2]
        edges = Counter()
        for t in bad:
            for e in ((t[0], t[1]), (t[1], t[2]), (t[2], t[0])):
                edges[tuple(sorted(e))] += 1
            del tris[t]
        for e, count in edges.items():
            if count == 1:
                t = (e[0], e[1], i)
                tris[t] = circumcircle(pts[t[0]], pts[t[1]], pts[t[2]])
    return [t for t in tris if max(t) < n]


def polygon_contains(poly, p):
    x, y = p
    result = False
    for i in range(len(poly)):
        (x1, y1), (x2, y2) = poly[i], poly[(i + 1) % len(poly)]
        if (y1 > y) != (y2 > y) and x < x1 + (y - y1) * (x2 - x1) / (y2 - y1):
            result = not result
    return result


def orient(points, t):
    a, b, c = (points[v] for v in t)
    return (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0])


def triangulate(layout):
    helpers = []
    for shape, count in ((EYE_L, 8), (EYE_R, 8), (LIPS, 10)):
        helpers += [on_ellipse(shape, k * 360.0 / count + 11.25, 0.55) for k in range(count)]
        helpers.append(shape[0])
    pts = layout + helpers
    polys = [[layout[v] for v in loop] for loop in LOOPS]
    kept = []
    for t in delaunay(pts):
        if max(t) >= N:
            continue
        centre = tuple(sum(pts[v][k] for v in t) / 3 for k in (0, 1))
        if not polygon_contains(polys[0], centre) or any(polygon_contains(p, centre) for p in polys[1:]):
            continue
        kept.append(t)
    return kept


def check(table, layout):
    problems = []
    if len(table) != 854:
        problems.append("%d rows" % len(table))
    if len(set(tuple(sorted(t)) for t in table)) != len(table):
        problems.append("a triangle twice")
    use = Counter(v for t in table for v in t)
    for v in range(N):
        if not 2 <= use[v] <= 9:
            problems.append("vertex %d in %d triangles" % (v, use[v]))
    edges = Counter(tuple(sorted(e)) for t in table for e in ((t[0], t[1]), (t[1], t[2]), (t[2], t[0])))
    loop_edges = set(tuple(sorted((l[i], l[(i + 1) % len(l)]))) for l in LOOPS for i in range(len(l)))
    triple = set(tuple(sorted(e)) for tri, _ in COVERS for e in ((tri[0], tri[1]), (tri[1], tri[2]),
                                                                  (tri[2], tri[0])))
    for e in loop_edges:
        if edges[e] != 1:
            problems.append("loop edge %s in %d triangles" % (e, edges[e]))
    for e, count in edges.items():
        if e in loop_edges:
            continue
        want = 3 if e in triple else 2
        if count != want:
            problems.append("edge %s in %d triangles" % (e, count))
    if [tuple(t) for t in table[:8]] != FIRST_ROWS or [tuple(t) for t in table[-3:]] != LAST_ROWS:
        problems.append("quoted rows out of place")
    return problems


def order_rows(tris, layout):
    wanted = FIRST_ROWS + LAST_ROWS
    by_set = {frozenset(t): t for t in tris}
    missing = [t for t in wanted + [(294, 279, 331), (279, 358, 331), (102, 64, 49), (64, 129, 102), (49, 129, 102)]
               if frozenset(t) not in by_set]
    if missing:
        raise SystemExit("the triangulation lacks %s" % missing)
    body = [t for t in tris if frozenset(t) not in set(frozenset(w) for w in wanted)]
    # A stable order: by the triangle's centre, top to bottom, left to right.
    body.sort(key=lambda t: (round(sum(layout[v][1] for v in t) / 3, 3), sum(layout[v][0] for v in t) / 3))
    middle = len(body) // 2
    body = body[:middle] + [c for c, _ in COVERS] + body[middle:]
    return FIRST_ROWS + body + LAST_ROWS


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: make_face_mesh_table.py LAYOUT_CSV TABLE_ROWS")
    best = None
    for seed in range(1, 200):
        layout = build_layout(seed, 0.03)
        tris = triangulate(layout)
        if len(tris) != 852:
            continue
        try:
            table = order_rows(tris, layout)
        except SystemExit:
            continue
        problems = check(table, layout)
        if not problems:
            best = (seed, layout, table)
            break
        if best is None or len(problems) < len(best[3]):
            best = (seed, layout, None, problems)
    if best is None or best[2] is None:
        sys.exit("no layout found; fewest problems: %s" % (best[3][:10] if best else "none"))
    seed, layout, table = best[:3]
    with open(sys.argv[1], "w") as f:
        for x, y in layout:
            f.write("%.6f,%.6f\n" % (x, y))
    with open(sys.argv[2], "w") as f:
        for t in table:
            f.write("%d, %d, %d\n" % t)
    print("seed", seed)


if __name__ == "__main__":
    main()
