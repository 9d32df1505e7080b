/*
 * Checks the vector, quaternion, matrix, plane, box and motion functions against values worked out
 * by hand. Small builders turn literals into values, so that many tests can be tables whose rows
 * pair a call with its expected result; near compares within a tolerance, while bytes_equal
 * demands identical memory. Destinations are often filled with odd values first, to show whether a
 * call writes them or leaves them alone. Two conventions run through the expected numbers: a
 * matrix4 takes points as row vectors, with the translation in row t and the left factor applied
 * first, while transforming by a matrix3 carries a world point into that frame.
 */
#include <gtest/gtest.h>

#include <stddef.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "graphics/axisang.h"
#include "graphics/bounds.h"
#include "graphics/math-defs.h"
#include "graphics/math-extra.h"
#include "graphics/matrix3.h"
#include "graphics/matrix4.h"
#include "graphics/plane.h"
#include "graphics/quat.h"
#include "graphics/vec2.h"
#include "graphics/vec3.h"
#include "graphics/vec4.h"

// Other modules and the back ends copy these records as raw bytes.
static_assert(sizeof(vec2) == 8, "vec2 is two floats");
// Alignment is checked along with size because aligned SIMD loads need addresses that are
// multiples of 16. Three floats alone would take 12 bytes, so a fourth, padding float fills the
// record.
static_assert(sizeof(vec3) == 16 && alignof(vec3) == 16, "vec3 fills one SIMD register");
static_assert(sizeof(vec4) == 16 && alignof(vec4) == 16, "vec4 fills one SIMD register");
static_assert(sizeof(quat) == 16 && alignof(quat) == 16, "quat fills one SIMD register");
static_assert(sizeof(axisang) == 16, "axisang is four floats");
// Three rows of 16 bytes come before t, hence offset 48. The matrix comparisons below also rely on
// this unbroken run of 16 floats.
static_assert(sizeof(matrix3) == 64 && offsetof(matrix3, t) == 48, "matrix3 shares matrix4's rows");
static_assert(sizeof(matrix4) == 64 && offsetof(matrix4, t) == 48, "matrix4 is four rows");
// The direction is a padded vec3 of 16 bytes, which puts dist at 16 and not at 12.
static_assert(offsetof(plane, dist) == 16, "plane: dir, then dist");
static_assert(sizeof(bounds) == 32 && offsetof(bounds, max) == 16, "bounds: min, then max");

namespace {

// Default margin for near. Tests whose results gather more rounding, or hold large values, pass a
// wider one.
constexpr float tolerance = 1e-5f;
constexpr float pi = KIV_PI;

vec2 v2(float x, float y)
{
	vec2 v;
	vec2_set(&v, x, y);
	return v;
}

// Goes through vec3_set so that the padding float is 0 as well; near compares that float too.
vec3 v3(float x, float y, float z)
{
	vec3 v;
	vec3_set(&v, x, y, z);
	return v;
}

// vec4, quat and axisang are all four floats x, y, z, w.
template <typename T> T four(float x, float y, float z, float w)
{
	T v;
	v.x = x;
	v.y = y;
	v.z = z;
	v.w = w;
	return v;
}

// Fixing the template argument in a function pointer lets tables write v4(1, 2, 3, 4) like a
// constructor, with whole-number literals converted to float.
constexpr auto v4 = &four<vec4>;
constexpr auto q4 = &four<quat>;
constexpr auto aa4 = &four<axisang>;

// matrix4 and matrix3 are both four rows x, y, z, t.
template <typename M, typename Row> M from_rows(Row x, Row y, Row z, Row t)
{
	M m;
	m.x = x;
	m.y = y;
	m.z = z;
	m.t = t;
	return m;
}

constexpr auto rows4 = &from_rows<matrix4, vec4>;
// For a matrix3 the first three rows are the frame's axes and t is its origin, both given in world
// coordinates.
constexpr auto frame = &from_rows<matrix3, vec3>;

matrix4 identity4()
{
	matrix4 m;
	matrix4_identity(&m);
	return m;
}

plane make_plane(vec3 dir, float dist)
{
	plane p;
	plane_set(&p, &dir, dist);
	return p;
}

// Stores the corners as given, without sorting them, so the caller must pass the smaller
// coordinates first.
bounds box(vec3 min, vec3 max)
{
	bounds b;
	b.min = min;
	b.max = max;
	return b;
}

// A general matrix with a translation and a non-trivial last column.
matrix4 general_matrix()
{
	// The last column, (0.5, 0, 1, 2), is not that of a plain placement matrix, so code that
	// assumed (0, 0, 0, 1) would give other results. The determinant is -16.25, so the matrix can
	// also be inverted.
	return rows4(v4(2, 1, 0, 0.5f), v4(-1, 3, 1, 0), v4(0.5f, 0, 1, 1), v4(4, -2, 3, 2));
}

// A rotation about a tilted axis followed by a translation: an orthonormal frame.
matrix3 tilted_frame()
{
	// The axis has length 3 and becomes (1/3, 2/3, 2/3). It must be made unit length here because
	// the axis-angle conversion uses it as passed.
	vec3 axis = v3(1, 2, 2);
	vec3_norm(&axis, &axis);
	axisang aa = aa4(axis.x, axis.y, axis.z, 0.7f);
	matrix3 m;
	matrix3_from_axisang(&m, &aa);
	// Set last, because building the matrix from the axis and angle writes zeros into t.
	vec3_set(&m.t, 3, -1, 2);
	return m;
}

template <size_t N> testing::AssertionResult floats_near(const float *got, const float *want, float tol)
{
	for (size_t i = 0; i < N; i++) {
		// Written as a negated <= so that NaN fails: a comparison with NaN is false, and a plain >
		// would let it through.
		if (!(fabsf(got[i] - want[i]) <= tol)) {
			std::string g, w;
			// On the first mismatch the message lists both arrays in full, so a swapped or shifted
			// element can be seen at once.
			for (size_t j = 0; j < N; j++) {
				g += (j ? ", " : "") + std::to_string(got[j]);
				w += (j ? ", " : "") + std::to_string(want[j]);
			}
			return testing::AssertionFailure() << "got (" << g << ") want (" << w << ")";
		}
	}
	return testing::AssertionSuccess();
}

// Vectors compare every float of ptr: for a vec3 the padding float, which must be 0.
template <typename T>
auto near(const T &got, const T &want, float tol = tolerance) -> decltype(got.ptr, testing::AssertionResult(true))
{
	// The element count comes from the size of ptr. Naming got.ptr in the return type drops this
	// template for types without that member, which leaves matrices to the overloads below.
	return floats_near<sizeof(got.ptr) / sizeof(float)>(got.ptr, want.ptr, tol);
}

testing::AssertionResult near(const matrix4 &got, const matrix4 &want, float tol = tolerance)
{
	// Reads 16 floats onward from x.x, which works because the four rows lie next to each other in
	// memory.
	return floats_near<16>(&got.x.x, &want.x.x, tol);
}

testing::AssertionResult near(const matrix3 &got, const matrix3 &want, float tol = tolerance)
{
	// The count of 16 takes in the fourth float of each row, so a stray value there fails the
	// comparison.
	return floats_near<16>(&got.x.x, &want.x.x, tol);
}

// q and -q are the same rotation.
testing::AssertionResult same_rotation(const quat &got, const quat &want)
{
	// The wider margin suits quaternions that have been through a matrix and back.
	if (near(got, want, 1e-4f))
		return testing::AssertionSuccess();
	quat neg = q4(-want.x, -want.y, -want.z, -want.w);
	return near(got, neg, 1e-4f);
}

template <typename T> bool bytes_equal(const T &a, const T &b)
{
	// Stricter than comparing floats: 0 and -0 differ here, and so do results that are off by the
	// last bit. It suits checks that two routes do the same arithmetic or that a value was left
	// alone.
	return memcmp(&a, &b, sizeof(T)) == 0;
}

// op(dst, a, b) gives the same bytes when dst is a or b as when it is separate.
template <typename T, typename Op> void expect_in_place(Op op, const T &a, const T &b, const char *name)
{
	// self starts as a copy of a, so the second call below reads and writes the same object.
	T separate, self = a;
	op(&separate, &a, &b);
	op(&self, &self, &b);
	EXPECT_TRUE(bytes_equal(self, separate)) << name << ": destination is the first operand";
	// The previous call overwrote self, so it is loaded with b before it serves as second operand
	// and destination.
	self = b;
	op(&self, &a, &self);
	EXPECT_TRUE(bytes_equal(self, separate)) << name << ": destination is the second operand";
}

// The point is taken by value, so the caller's copy survives the in-place transform.
vec3 transform(vec3 p, const matrix4 &m)
{
	vec3_transform(&p, &p, &m);
	return p;
}

// ---------------------------------------------------------------------------------------
// Vectors

TEST(MathVec, Vec3OperationsTable)
{
	// These two vectors feed most rows. For the cross product, x is -2 * -2 - 3.5 * 0.5 = 2.25, y
	// is 3.5 * 4 - 1 * -2 = 16 and z is 1 * 0.5 - -2 * 4 = 8.5.
	const vec3 a = v3(1, -2, 3.5f);
	const vec3 b = v3(4, 0.5f, -2);
	struct Case {
		const char *name;
		// Takes only the destination; the operands are captured by reference, so they must outlive
		// the table.
		std::function<void(vec3 *)> run;
		vec3 want;
	} cases[] = {
		{"set", [&](vec3 *d) { vec3_set(d, 1, 2, 3); }, v3(1, 2, 3)},
		{"zero", [&](vec3 *d) { vec3_zero(d); }, v3(0, 0, 0)},
		{"copy", [&](vec3 *d) { vec3_copy(d, &a); }, a},
		{"add", [&](vec3 *d) { vec3_add(d, &a, &b); }, v3(5, -1.5f, 1.5f)},
		{"sub", [&](vec3 *d) { vec3_sub(d, &a, &b); }, v3(-3, -2.5f, 5.5f)},
		{"mul", [&](vec3 *d) { vec3_mul(d, &a, &b); }, v3(4, -1, -7)},
		{"div", [&](vec3 *d) { vec3_div(d, &a, &b); }, v3(0.25f, -4, -1.75f)},
		{"addf", [&](vec3 *d) { vec3_addf(d, &a, 1); }, v3(2, -1, 4.5f)},
		{"subf", [&](vec3 *d) { vec3_subf(d, &a, 1); }, v3(0, -3, 2.5f)},
		{"mulf", [&](vec3 *d) { vec3_mulf(d, &a, 2); }, v3(2, -4, 7)},
		{"divf", [&](vec3 *d) { vec3_divf(d, &a, 2); }, v3(0.5f, -1, 1.75f)},
		{"neg", [&](vec3 *d) { vec3_neg(d, &a); }, v3(-1, 2, -3.5f)},
		{"cross", [&](vec3 *d) { vec3_cross(d, &a, &b); }, v3(2.25f, 16, 8.5f)},
		{"min", [&](vec3 *d) { vec3_min(d, &a, &b); }, v3(1, -2, -2)},
		{"minf", [&](vec3 *d) { vec3_minf(d, &a, 1.5f); }, v3(1, -2, 1.5f)},
		{"max", [&](vec3 *d) { vec3_max(d, &a, &b); }, v3(4, 0.5f, 3.5f)},
		{"maxf", [&](vec3 *d) { vec3_maxf(d, &a, 1.5f); }, v3(1.5f, 1.5f, 3.5f)},
		{"abs", [&](vec3 *d) { vec3_abs(d, &a); }, v3(1, 2, 3.5f)},
		{"floor", [&](vec3 *d) { vec3_floor(d, &a); }, v3(1, -2, 3)},
		{"ceil", [&](vec3 *d) { vec3_ceil(d, &a); }, v3(1, -2, 4)},
		{"norm", [&](vec3 *d) { vec3 v = v3(3, 0, -4); vec3_norm(d, &v); }, v3(0.6f, 0, -0.8f)},
		{"norm of zero", [&](vec3 *d) { vec3 v = v3(0, 0, 0); vec3_norm(d, &v); }, v3(0, 0, 0)},
		{"from vec4", [&](vec3 *d) { vec4 v = v4(1, 2, 3, 9); vec3_from_vec4(d, &v); }, v3(1, 2, 3)},
	};
	for (const auto &c : cases) {
		// The padding float starts as garbage: every operation must write it as 0.
		vec3 dst;
		// The loop runs over ptr rather than x, y and z so that the padding float is filled too.
		// An operation that skipped it would leave 77 there and fail in near.
		for (float &f : dst.ptr)
			f = 77;
		c.run(&dst);
		EXPECT_TRUE(near(dst, c.want)) << c.name;
	}

	EXPECT_FLOAT_EQ(vec3_dot(&a, &b), 4 - 1 - 7);
	// 4 + 9 + 36 = 49, so the length is exactly 7.
	vec3 len_vec = v3(2, 3, 6);
	EXPECT_FLOAT_EQ(vec3_len(&len_vec), 7);
	vec3 origin = v3(0, 0, 0);
	EXPECT_FLOAT_EQ(vec3_dist(&len_vec, &origin), 7);
}

TEST(MathVec, OperationsWorkInPlace)
{
	const vec3 a = v3(1, 2, 3), b = v3(-4, 5, 0.5f);
	// In a cross product each output needs two components of both inputs, so storing x before y
	// and z have been read would spoil an in-place call.
	expect_in_place(vec3_cross, a, b, "vec3_cross");
	expect_in_place(vec3_sub, a, b, "vec3_sub");
	expect_in_place(vec3_div, a, b, "vec3_div");
	expect_in_place(vec4_sub, v4(1, 2, 3, 4), v4(-1, 0.5f, 2, 8), "vec4_sub");

	// Length 5, which gives the exact quotients 0.6 and 0.8.
	vec3 n = v3(0, 3, 4);
	vec3_norm(&n, &n);
	EXPECT_TRUE(near(n, v3(0, 0.6f, 0.8f)));
}

TEST(MathVec, Vec4OperationsTable)
{
	const vec4 a = v4(1, -2, 3.5f, -0.5f);
	const vec4 b = v4(4, 0.5f, -2, 2);
	// Both colour rows unpack 0x80FF4000, whose bytes from the top are 128, 255, 64 and 0. Alpha
	// and green agree in the two layouts; 255 is blue in the first and red in the second.
	struct Case {
		const char *name;
		std::function<void(vec4 *)> run;
		vec4 want;
	} cases[] = {
		{"zero", [&](vec4 *d) { vec4_zero(d); }, v4(0, 0, 0, 0)},
		{"add", [&](vec4 *d) { vec4_add(d, &a, &b); }, v4(5, -1.5f, 1.5f, 1.5f)},
		{"sub", [&](vec4 *d) { vec4_sub(d, &a, &b); }, v4(-3, -2.5f, 5.5f, -2.5f)},
		{"mul", [&](vec4 *d) { vec4_mul(d, &a, &b); }, v4(4, -1, -7, -1)},
		{"div", [&](vec4 *d) { vec4_div(d, &a, &b); }, v4(0.25f, -4, -1.75f, -0.25f)},
		{"mulf", [&](vec4 *d) { vec4_mulf(d, &a, 2); }, v4(2, -4, 7, -1)},
		{"neg", [&](vec4 *d) { vec4_neg(d, &a); }, v4(-1, 2, -3.5f, 0.5f)},
		{"min", [&](vec4 *d) { vec4_min(d, &a, &b); }, v4(1, -2, -2, -0.5f)},
		{"maxf", [&](vec4 *d) { vec4_maxf(d, &a, 0); }, v4(1, 0, 3.5f, 0)},
		{"abs", [&](vec4 *d) { vec4_abs(d, &a); }, v4(1, 2, 3.5f, 0.5f)},
		{"floor", [&](vec4 *d) { vec4_floor(d, &a); }, v4(1, -2, 3, -1)},
		{"ceil", [&](vec4 *d) { vec4_ceil(d, &a); }, v4(1, -2, 4, -0)},
		{"norm", [&](vec4 *d) { vec4 v = v4(1, 1, 1, 1); vec4_norm(d, &v); }, v4(0.5f, 0.5f, 0.5f, 0.5f)},
		{"norm of zero", [&](vec4 *d) { vec4 v = v4(0, 0, 0, 0); vec4_norm(d, &v); }, v4(0, 0, 0, 0)},
		{"from vec3 is a point", [&](vec4 *d) { vec3 v = v3(1, 2, 3); vec4_from_vec3(d, &v); }, v4(1, 2, 3, 1)},
		// 0xAABBGGRR: red is the lowest byte.
		{"from rgba", [&](vec4 *d) { vec4_from_rgba(d, 0x80FF4000); }, v4(0, 64 / 255.0f, 1, 128 / 255.0f)},
		// 0xAARRGGBB: red is bits 16-23.
		{"from bgra", [&](vec4 *d) { vec4_from_bgra(d, 0x80FF4000); }, v4(1, 64 / 255.0f, 0, 128 / 255.0f)},
	};
	for (const auto &c : cases) {
		// No expected component is 77, so one that was never written shows up as a mismatch.
		vec4 dst = v4(77, 77, 77, 77);
		c.run(&dst);
		EXPECT_TRUE(near(dst, c.want)) << c.name;
	}
	EXPECT_FLOAT_EQ(vec4_dot(&a, &b), 4 - 1 - 7 - 1);
	vec4 v = v4(1, 1, 1, 1);
	EXPECT_FLOAT_EQ(vec4_len(&v), 2);
}

TEST(MathVec, Vec2OperationsAndNormOfZeroLeavesDestination)
{
	const vec2 a = v2(1.5f, -2.5f);
	const vec2 b = v2(-1, 4);
	vec2 d;
	vec2_add(&d, &a, &b);
	EXPECT_TRUE(near(d, v2(0.5f, 1.5f)));
	vec2_sub(&d, &a, &b);
	EXPECT_TRUE(near(d, v2(2.5f, -6.5f)));
	vec2_mulf(&d, &a, 2);
	EXPECT_TRUE(near(d, v2(3, -5)));
	vec2_min(&d, &a, &b);
	EXPECT_TRUE(near(d, v2(-1, -2.5f)));
	vec2_maxf(&d, &a, 0);
	EXPECT_TRUE(near(d, v2(1.5f, 0)));
	vec2_abs(&d, &a);
	EXPECT_TRUE(near(d, v2(1.5f, 2.5f)));
	vec2_floor(&d, &a);
	EXPECT_TRUE(near(d, v2(1, -3)));
	vec2_ceil(&d, &a);
	EXPECT_TRUE(near(d, v2(2, -2)));
	// 1.5 * -1 = -1.5 and -2.5 * 4 = -10.
	EXPECT_FLOAT_EQ(vec2_dot(&a, &b), -1.5f - 10);
	vec2 len_vec = v2(3, 4);
	EXPECT_FLOAT_EQ(vec2_len(&len_vec), 5);

	vec2_norm(&d, &len_vec);
	EXPECT_TRUE(near(d, v2(0.6f, 0.8f)));
	vec2 zero = v2(0, 0);
	// For a zero vector vec2_norm keeps what the destination held, here (7, 8). The vec3 and vec4
	// versions write zeros instead, as their tables show, so callers cannot treat the three alike.
	d = v2(7, 8);
	vec2_norm(&d, &zero);
	EXPECT_TRUE(near(d, v2(7, 8)));
}

TEST(MathVec, CloseTests)
{
	// Floats and vec2 accept a difference of exactly epsilon; vec3 needs it strictly below.
	EXPECT_TRUE(close_float(1.0f, 1.5f, 0.5f));
	// The difference is 0.5, twice the margin.
	EXPECT_FALSE(close_float(1.0f, 1.5f, 0.25f));
	EXPECT_TRUE(close_float(-1.0f, -1.00005f, KIV_EPSILON));

	// 0.5 can be held exactly in a float, so the case where difference equals margin is not
	// blurred by rounding.
	vec2 a2 = v2(1, 2), b2 = v2(1.5f, 2);
	EXPECT_TRUE(vec2_close(&a2, &b2, 0.5f));
	EXPECT_FALSE(vec2_close(&a2, &b2, 0.25f));

	vec3 a3 = v3(1, 2, 3), b3 = v3(1, 2, 3.5f);
	// The same difference and margin that vec2_close accepts is refused here; 0.75 on the next
	// line is enough.
	EXPECT_FALSE(vec3_close(&a3, &b3, 0.5f));
	EXPECT_TRUE(vec3_close(&a3, &b3, 0.75f));
	b3 = v3(1.00005f, 2, 3);
	EXPECT_TRUE(vec3_close(&a3, &b3, KIV_EPSILON));
}

TEST(MathVec, TransformsTakeRowVectors)
{
	matrix4 m = general_matrix();
	// A w of 1 lets row t count in full. Summing by column gives (5.5, 5, 8, 5.5).
	vec4 p = v4(1, 2, 3, 1);
	vec4 got;
	vec4_transform(&got, &p, &m);
	// Column c of the result is the sum over rows of p_r · m[r][c].
	EXPECT_TRUE(near(got, v4(2 - 2 + 1.5f + 4, 1 + 6 + 0 - 2, 0 + 2 + 3 + 3, 0.5f + 0 + 3 + 2)));

	// The last column is not (0, 0, 0, 1): x, y, z come back undivided.
	vec3 point = v3(1, 2, 3);
	vec3 out;
	// The fourth sum is 5.5, so dividing by it would have given x = 1; the expected x is still
	// 5.5.
	vec3_transform(&out, &point, &m);
	EXPECT_TRUE(near(out, v3(5.5f, 5, 8)));

	// Repeats both transforms with the source as destination; each output depends on the whole
	// input, so the source must be read before it is overwritten.
	vec4_transform(&p, &p, &m);
	EXPECT_TRUE(near(p, got));
	vec3_transform(&point, &point, &m);
	EXPECT_TRUE(near(point, out));
}

TEST(MathVec, FrameTransformsMapWorldIntoTheFrame)
{
	// A frame turned 90 degrees about z, its origin at (10, 0, 0).
	matrix3 m = frame(v3(0, 1, 0), v3(-1, 0, 0), v3(0, 0, 1), v3(10, 0, 0));
	// Each output is a dot product with one axis. Rotation alone gives 5, -10, 2. The full
	// transform first subtracts the origin, leaving (0, 5, 2), and so gives 5, 0, 2.
	vec3 v = v3(10, 5, 2);
	vec3 got;
	vec3_rotate(&got, &v, &m);
	EXPECT_TRUE(near(got, v3(5, -10, 2)));
	vec3_transform3x4(&got, &v, &m);
	EXPECT_TRUE(near(got, v3(5, 0, 2)));
	vec3_transform3x4(&v, &v, &m);
	EXPECT_TRUE(near(v, got));
}

TEST(MathVec, PlaneDistanceAndMirrors)
{
	// The plane y = 2. The point at y = 5 lies 3 in front, so its mirror image is at 5 - 2 * 3 =
	// -1. The v form treats the input as a direction and ignores dist, turning 5 into -5.
	plane p = make_plane(v3(0, 1, 0), 2);
	vec3 v = v3(1, 5, 3);
	EXPECT_FLOAT_EQ(vec3_plane_dist(&v, &p), 3);

	vec3 got;
	vec3_mirror(&got, &v, &p);
	EXPECT_TRUE(near(got, v3(1, -1, 3)));
	vec3_mirrorv(&got, &v, &p);
	EXPECT_TRUE(near(got, v3(1, -5, 3)));
	vec3_mirror(&v, &v, &p);
	EXPECT_TRUE(near(v, v3(1, -1, 3)));
}

// ---------------------------------------------------------------------------------------
// Quaternions and axis-angle

TEST(MathQuat, AxisAngleConversions)
{
	quat q;
	axisang aa = aa4(0, 0, 1, pi / 2);
	quat_from_axisang(&q, &aa);
	// Sine and cosine of 45 degrees are both the square root of 0.5: a quaternion holds half the
	// angle, here half of 90.
	const float h = sqrtf(0.5f);
	EXPECT_TRUE(near(q, q4(0, 0, h, h)));

	// The axis is used as passed, without normalising it.
	aa = aa4(0, 0, 2, pi);
	// The sine of half of pi is 1, so the vector part equals the axis of length 2. A caller
	// wanting a rotation quaternion must pass a unit axis.
	quat_from_axisang(&q, &aa);
	EXPECT_TRUE(near(q, q4(0, 0, 2, cosf(pi / 2))));

	axisang back;
	quat identity;
	quat_identity(&identity);
	// Filled with fives so that the zeros expected for the identity must have been written by the
	// conversion.
	back = aa4(5, 5, 5, 5);
	axisang_from_quat(&back, &identity);
	EXPECT_TRUE(near(back, aa4(0, 0, 0, 0)));

	vec3 axis = v3(1, -2, 2);
	vec3_norm(&axis, &axis);
	aa = aa4(axis.x, axis.y, axis.z, 1.2f);
	quat_from_axisang(&q, &aa);
	axisang_from_quat(&back, &q);
	EXPECT_TRUE(near(back, aa, 1e-5f));

	// A vector part at or below the closeness margin (squared length) counts as none.
	q = q4(0.0099f, 0, 0, 0.99995f);
	// The squared length is 0.0099 * 0.0099, about 0.000098, small enough to be taken as no
	// rotation, so axis and angle both come back as zero.
	axisang_from_quat(&back, &q);
	EXPECT_TRUE(near(back, aa4(0, 0, 0, 0)));
}

TEST(MathQuat, ProductIsHamiltonAndComposesLikeMatrices)
{
	quat i = q4(1, 0, 0, 0), j = q4(0, 1, 0, 0), got;
	// i times j is k, and the swapped order gives -k, which pins down both the sign convention and
	// the order of the operands.
	quat_mul(&got, &i, &j);
	EXPECT_TRUE(near(got, q4(0, 0, 1, 0)));
	quat_mul(&got, &j, &i);
	EXPECT_TRUE(near(got, q4(0, 0, -1, 0)));

	// The axes differ, so the two orders of turning give different results and a swapped product
	// would fail.
	axisang aa1 = aa4(0, 0, 1, 0.8f), aa2 = aa4(0.6f, 0.8f, 0, -1.1f);
	quat q1, q2, prod;
	quat_from_axisang(&q1, &aa1);
	quat_from_axisang(&q2, &aa2);
	quat_mul(&prod, &q1, &q2);

	// Rotating by q1 q2 is rotating by q2 first, then by q1: M(q2) × M(q1) for row vectors.
	matrix4 m1, m2, want, m_prod;
	matrix4_from_quat(&m1, &q1);
	matrix4_from_quat(&m2, &q2);
	matrix4_mul(&want, &m2, &m1);
	matrix4_from_quat(&m_prod, &prod);
	EXPECT_TRUE(near(m_prod, want));

	expect_in_place(quat_mul, q1, q2, "quat_mul");
}

TEST(MathQuat, RotationMatrixOfKnownQuaternions)
{
	const float h = sqrtf(0.5f);
	quat about_z = q4(0, 0, h, h);
	matrix4 m;
	matrix4_from_quat(&m, &about_z);
	EXPECT_TRUE(near(m, rows4(v4(0, 1, 0, 0), v4(-1, 0, 0, 0), v4(0, 0, 1, 0), v4(0, 0, 0, 1))));
	vec3 x_axis = v3(1, 0, 0);
	// Row x of the matrix is where the x axis goes: a quarter turn about z carries it onto y.
	EXPECT_TRUE(near(transform(x_axis, m), v3(0, 1, 0)));

	// Non-unit quaternions are normalised by the 2 / |q|² factor.
	quat scaled = q4(0, 0, 3 * h, 3 * h);
	// Three times the unit quaternion has a squared length of 9. The products in the matrix grow
	// ninefold and the factor shrinks to 2 / 9, so the same rotation results.
	matrix4_from_quat(&m, &scaled);
	EXPECT_TRUE(near(m, rows4(v4(0, 1, 0, 0), v4(-1, 0, 0, 0), v4(0, 0, 1, 0), v4(0, 0, 0, 1))));

	quat zero = q4(0, 0, 0, 0);
	// A zero quaternion has no length to divide by; the result is defined to be the identity.
	matrix4_from_quat(&m, &zero);
	EXPECT_TRUE(near(m, rows4(v4(1, 0, 0, 0), v4(0, 1, 0, 0), v4(0, 0, 1, 0), v4(0, 0, 0, 1))));

	matrix3 m3;
	// The origin starts as nines because the conversion must clear it, not merely leave it alone.
	m3.t = v3(9, 9, 9);
	matrix3_from_quat(&m3, &about_z);
	EXPECT_TRUE(near(m3, frame(v3(0, 1, 0), v3(-1, 0, 0), v3(0, 0, 1), v3(0, 0, 0))));

	axisang aa = aa4(0, 0, 1, pi / 2);
	matrix4_from_axisang(&m, &aa);
	EXPECT_TRUE(near(m, rows4(v4(0, 1, 0, 0), v4(-1, 0, 0, 0), v4(0, 0, 1, 0), v4(0, 0, 0, 1))));
	matrix3_from_axisang(&m3, &aa);
	EXPECT_TRUE(near(m3, frame(v3(0, 1, 0), v3(-1, 0, 0), v3(0, 0, 1), v3(0, 0, 0))));
}

TEST(MathQuat, MatrixRoundTripsEveryBranch)
{
	// Small angles take the positive-trace branch; half turns about each axis take the
	// branch of the largest diagonal element.
	const axisang rotations[] = {
		aa4(0, 0, 1, 0),      aa4(0, 0, 1, 0.5f),       aa4(0.6f, 0, 0.8f, 2.0f), aa4(1, 0, 0, pi),
		aa4(0, 1, 0, pi),     aa4(0, 0, 1, pi),          aa4(1, 0, 0, 3.0f),       aa4(0, 1, 0, 3.0f),
		aa4(0, 0, 1, 3.0f),   aa4(0.48f, 0.6f, 0.64f, 3.1f), aa4(0, 0.6f, -0.8f, -2.9f),
	};
	// The trace of a rotation is 1 + 2 cos(angle): about 0.17 at 2 radians, about -0.98 at 3 and
	// -1 at a half turn. The later rows therefore go through the branches for a negative trace,
	// with x, y or z as the largest element.
	for (const auto &aa : rotations) {
		quat q, from4, from3;
		quat_from_axisang(&q, &aa);
		matrix4 m4;
		matrix3 m3;
		matrix4_from_quat(&m4, &q);
		matrix3_from_quat(&m3, &q);
		quat_from_matrix4(&from4, &m4);
		quat_from_matrix3(&from3, &m3);
		// The sign of the quaternion is lost in the matrix, so the value read back may be the
		// negative of q and still be right.
		EXPECT_TRUE(same_rotation(from4, q)) << "axis " << aa.x << " " << aa.y << " " << aa.z << " angle " << aa.w;
		// Compared without allowing for the sign: both conversions must choose the same one of the
		// two quaternions.
		EXPECT_TRUE(near(from3, from4)) << "angle " << aa.w;
	}
}

TEST(MathQuat, DirectionAndLookDirection)
{
	const float h = sqrtf(0.5f);
	// A quarter turn about y, which carries the z axis onto x.
	quat about_y = q4(0, h, 0, h);
	vec3 dir;
	quat_get_dir(&dir, &about_y);
	EXPECT_TRUE(near(dir, v3(1, 0, 0)));

	// A look rotation turns the z axis to face opposite to dir, whichever way dir points.
	const vec3 dirs[] = {v3(0, 0, 1), v3(0, 0, -1), v3(1, 0, 0), v3(1, 0, 1),  v3(0, 1, 0),
			     v3(0, -2, 0), v3(1, 2, 3), v3(-3, 1, -1), v3(0.5f, -4, 0), v3(2, 0, -5)};
	// The list holds directions along each axis, straight up and down ones that have no horizontal
	// part, and several that are not unit length.
	for (const auto &d : dirs) {
		quat q;
		quat_set_look_dir(&q, &d);
		vec3 want;
		// Normalised because quat_get_dir returns a unit vector, however long the direction passed
		// in was.
		vec3_norm(&want, &d);
		vec3_neg(&want, &want);
		quat_get_dir(&dir, &q);
		EXPECT_TRUE(near(dir, want, 1e-5f)) << d.x << " " << d.y << " " << d.z;
	}

	// Starts as an arbitrary quaternion, so a zero direction has to write the identity and not
	// just return early.
	quat q = q4(1, 2, 3, 4);
	vec3 zero = v3(0, 0, 0);
	quat_set_look_dir(&q, &zero);
	EXPECT_TRUE(near(q, q4(0, 0, 0, 1)));
}

TEST(MathQuat, LogAndExp)
{
	quat identity, got;
	quat_identity(&identity);
	quat_log(&got, &identity);
	EXPECT_TRUE(near(got, q4(0, 0, 0, 0)));
	// The exponential of zero must give the identity without dividing by the zero length of the
	// vector part. Source and destination are the same here.
	quat_exp(&got, &got);
	EXPECT_TRUE(near(got, identity));

	// log of a rotation by a about a unit axis is axis · a / 2.
	axisang aa = aa4(0, 0.6f, 0.8f, 1.4f);
	quat q;
	quat_from_axisang(&q, &aa);
	quat_log(&got, &q);
	// Half of 1.4 is 0.7, so the vector part is (0, 0.42, 0.56) and w is 0.
	EXPECT_TRUE(near(got, q4(0, 0.6f * 0.7f, 0.8f * 0.7f, 0)));
	quat_exp(&got, &got);
	EXPECT_TRUE(near(got, q));

	quat_log(&q, &q);
	quat_exp(&q, &q);
	EXPECT_TRUE(near(q, got));
}

TEST(MathQuat, Interpolation)
{
	// Equal inputs take the linear branch and come back unchanged.
	const quat equal[] = {q4(0, 0, 0, 1), q4(0.5f, 0.5f, 0.5f, 0.5f), q4(1, 0, 0, 0)};
	for (const auto &q : equal) {
		quat got;
		quat_interpolate(&got, &q, &q, 0.37f);
		// Compared by bytes: for equal inputs not even a rounding error is allowed.
		EXPECT_TRUE(bytes_equal(got, q));
	}

	quat a, b, got;
	quat_identity(&a);
	axisang quarter = aa4(0, 0, 1, pi / 2), eighth = aa4(0, 0, 1, pi / 4);
	quat_from_axisang(&b, &quarter);
	// At t = 0 and t = 1 the ends themselves must come back. Halfway along a quarter turn lies an
	// eighth turn, which is the expected value further down.
	quat_interpolate(&got, &a, &b, 0);
	EXPECT_TRUE(near(got, a));
	quat_interpolate(&got, &a, &b, 1);
	EXPECT_TRUE(near(got, b));
	quat half;
	quat_from_axisang(&half, &eighth);
	quat_interpolate(&got, &a, &b, 0.5f);
	EXPECT_TRUE(near(got, half));

	// No flip to the shorter arc: from q to -q runs the long way through the zero blend.
	quat neg = q4(-a.x, -a.y, -a.z, -a.w);
	// From w = 1 to w = -1 at a quarter of the way: 0.75 * 1 + 0.25 * -1 = 0.5. The result is not
	// brought back to unit length.
	quat_interpolate(&got, &a, &neg, 0.25f);
	EXPECT_TRUE(near(got, q4(0, 0, 0, 0.5f)));

	// Writes over a, which is why a is set to the identity again before the cubic cases.
	quat_interpolate(&a, &a, &b, 0.5f);
	EXPECT_TRUE(near(a, half));

	// Tangent: the mean of the two differences.
	quat prev = q4(0, 0, 0, 1), cur = q4(1, 2, 3, 4), next = q4(4, 4, 4, 4);
	// The differences are (1, 2, 3, 3) and (3, 2, 1, 0); half their sum is (2, 2, 2, 1.5).
	quat_get_tangent(&got, &prev, &cur, &next);
	EXPECT_TRUE(near(got, q4(2, 2, 2, 1.5f)));

	// With tangents equal to the ends the cubic form follows the plain interpolation.
	quat_identity(&a);
	quat_interpolate_cubic(&got, &a, &b, &a, &b, 0.5f);
	EXPECT_TRUE(near(got, half, 1e-4f));
	// With the tangents swapped they no longer match the ends, yet at t = 0 and t = 1 they must
	// have no influence.
	quat_interpolate_cubic(&got, &a, &b, &b, &a, 0);
	EXPECT_TRUE(near(got, a));
	quat_interpolate_cubic(&got, &a, &b, &b, &a, 1);
	EXPECT_TRUE(near(got, b));
}

// ---------------------------------------------------------------------------------------
// Matrices

TEST(MathMatrix, ProductAppliesLeftFactorFirst)
{
	// Translate then scale takes the origin to (1, 2, 3) and on to (2, 4, 6). Scale then translate
	// leaves it at (1, 2, 3), and takes (1, 1, 1) through (2, 2, 2) to (3, 4, 5).
	vec3 t = v3(1, 2, 3), s = v3(2, 2, 2);
	matrix4 translate = identity4(), scale = identity4(), prod;
	matrix4_translate3v(&translate, &translate, &t);
	matrix4_scale(&scale, &scale, &s);

	matrix4_mul(&prod, &translate, &scale);
	EXPECT_TRUE(near(transform(v3(0, 0, 0), prod), v3(2, 4, 6)));
	matrix4_mul(&prod, &scale, &translate);
	EXPECT_TRUE(near(transform(v3(0, 0, 0), prod), v3(1, 2, 3)));
	EXPECT_TRUE(near(transform(v3(1, 1, 1), prod), v3(3, 4, 5)));
}

TEST(MathMatrix, InPlaceGivesTheSameResult)
{
	// This operand must be invertible, since the table includes the inverse.
	const matrix4 a = general_matrix();
	matrix4 b_val;
	// b is made from the transpose and a shift so that it differs from a; with equal operands a
	// mix-up of left and right could go unnoticed.
	matrix4_transpose(&b_val, &a);
	vec3 shift = v3(0.5f, -1, 2);
	matrix4_translate3v(&b_val, &b_val, &shift);
	const matrix4 b = b_val;
	const vec3 v = v3(2, -3, 0.5f);
	const vec4 v4w = v4(2, -3, 0.5f, 0.25f);
	quat q;
	axisang aa = aa4(0.6f, 0, 0.8f, 0.9f);
	quat_from_axisang(&q, &aa);

	// Each operation writes into a separate destination, then into its matrix operand.
	struct Case {
		const char *name;
		// The matrix operand is a parameter, so the loop can pass the destination itself. Other
		// operands are captured and stay separate.
		std::function<void(matrix4 *dst, const matrix4 *m)> run;
	} cases[] = {
		{"mul left", [&](matrix4 *d, const matrix4 *m) { matrix4_mul(d, m, &b); }},
		{"mul right", [&](matrix4 *d, const matrix4 *m) { matrix4_mul(d, &b, m); }},
		{"inv", [&](matrix4 *d, const matrix4 *m) { EXPECT_TRUE(matrix4_inv(d, m)); }},
		{"transpose", [&](matrix4 *d, const matrix4 *m) { matrix4_transpose(d, m); }},
		{"translate3v", [&](matrix4 *d, const matrix4 *m) { matrix4_translate3v(d, m, &v); }},
		{"translate4v", [&](matrix4 *d, const matrix4 *m) { matrix4_translate4v(d, m, &v4w); }},
		{"translate3v_i", [&](matrix4 *d, const matrix4 *m) { matrix4_translate3v_i(d, &v, m); }},
		{"translate4v_i", [&](matrix4 *d, const matrix4 *m) { matrix4_translate4v_i(d, &v4w, m); }},
		{"rotate", [&](matrix4 *d, const matrix4 *m) { matrix4_rotate(d, m, &q); }},
		{"rotate_aa", [&](matrix4 *d, const matrix4 *m) { matrix4_rotate_aa(d, m, &aa); }},
		{"rotate_i", [&](matrix4 *d, const matrix4 *m) { matrix4_rotate_i(d, &q, m); }},
		{"rotate_aa_i", [&](matrix4 *d, const matrix4 *m) { matrix4_rotate_aa_i(d, &aa, m); }},
		{"scale", [&](matrix4 *d, const matrix4 *m) { matrix4_scale(d, m, &v); }},
		{"scale_i", [&](matrix4 *d, const matrix4 *m) { matrix4_scale_i(d, &v, m); }},
	};
	// The first call gives the reference, and the second uses one matrix as input and output.
	// Bytes are compared because both calls should do the same arithmetic in the same order.
	for (const auto &c : cases) {
		matrix4 separate;
		c.run(&separate, &a);
		matrix4 in_place = a;
		c.run(&in_place, &in_place);
		EXPECT_TRUE(bytes_equal(in_place, separate)) << c.name;
	}

	// Both operands and the destination the same matrix.
	matrix4 square, self = a;
	matrix4_mul(&square, &a, &a);
	// The hardest overlap: a row stored too early would change both factors.
	matrix4_mul(&self, &self, &self);
	EXPECT_TRUE(bytes_equal(self, square));
}

TEST(MathMatrix, DeterminantAndInverse)
{
	// Row x is (2, 1, 0, 0.5). With their signs its terms contribute -10, -4, 0 and -2.25, which
	// add up to -16.25.
	const matrix4 m = general_matrix();
	// Expanded by hand along row x.
	EXPECT_NEAR(matrix4_determinant(&m), -16.25f, 1e-4f);
	matrix4 id = identity4();
	EXPECT_FLOAT_EQ(matrix4_determinant(&id), 1);

	matrix4 inv, prod;
	ASSERT_TRUE(matrix4_inv(&inv, &m));
	// Both orders are checked, since a matrix and its inverse must cancel from either side.
	matrix4_mul(&prod, &m, &inv);
	EXPECT_TRUE(near(prod, identity4(), 1e-5f));
	matrix4_mul(&prod, &inv, &m);
	EXPECT_TRUE(near(prod, identity4(), 1e-5f));
}

TEST(MathMatrix, InverseRefusesDeterminantsBelowTheLimit)
{
	struct Case {
		float scale;
		bool invertible;
	} cases[] = {{0.0004f, false}, {0.0005f, true}, {-0.0004f, false}, {-0.0005f, true}, {0, false}};
	for (const auto &c : cases) {
		matrix4 m = identity4();
		// Changing one diagonal element of the identity makes the determinant equal to it. The
		// rows thus place the limit between 0.0004 and 0.0005 in size, for either sign.
		m.y.y = c.scale;
		matrix4 dst = general_matrix();
		// Kept to show that a refused inverse leaves its destination untouched.
		const matrix4 before = dst;
		EXPECT_EQ(matrix4_inv(&dst, &m), c.invertible) << c.scale;
		if (c.invertible) {
			matrix4 want = identity4();
			want.y.y = 1 / c.scale;
			// 1 / 0.0005 is 2000, where neighbouring floats are about 0.0001 apart, so the default
			// margin would be too tight.
			EXPECT_TRUE(near(dst, want, 1e-2f)) << c.scale;
		} else {
			EXPECT_TRUE(bytes_equal(dst, before)) << c.scale;
		}
	}

	// Singular although its elements are large: two equal rows.
	matrix4 twin = rows4(v4(1, 2, 3, 4), v4(1, 2, 3, 4), v4(0, 1, 0, 0), v4(5, 6, 7, 1));
	matrix4 dst = identity4();
	// Equal rows make the determinant zero, so the size of the elements does not help.
	EXPECT_FALSE(matrix4_inv(&dst, &twin));
	EXPECT_TRUE(bytes_equal(dst, identity4()));
}

TEST(MathMatrix, Transpose)
{
	matrix4 m = general_matrix(), t;
	matrix4_transpose(&t, &m);
	EXPECT_TRUE(near(t, rows4(v4(2, -1, 0.5f, 4), v4(1, 3, 0, -2), v4(0, 1, 1, 3), v4(0.5f, 0, 1, 2))));
	matrix4_transpose(&t, &t);
	// Transposing only moves elements, so doing it twice must restore the exact bytes.
	EXPECT_TRUE(bytes_equal(t, m));
}

TEST(MathMatrix, TransformBuildersTable)
{
	// A base matrix that moves points by (10, 0, 0); each builder either applies its
	// transform after the base (plain form) or before it (_i form).
	matrix4 base = identity4();
	// The base moves x by 10, which makes the order visible. Scaling after it gives (1 + 10) * 2 =
	// 22; scaling before it gives 1 * 2 + 10 = 12.
	vec4_set(&base.t, 10, 0, 0, 1);
	vec3 shift = v3(1, 2, 3), factors = v3(2, 3, 4);
	vec4 shift4 = v4(1, 2, 3, 1);
	axisang quarter_z = aa4(0, 0, 1, pi / 2);
	quat quarter_q;
	quat_from_axisang(&quarter_q, &quarter_z);
	const vec3 p = v3(1, 1, 1);

	struct Case {
		const char *name;
		std::function<void(matrix4 *)> build;
		vec3 want;
	} cases[] = {
		{"translate3v", [&](matrix4 *d) { matrix4_translate3v(d, &base, &shift); }, v3(12, 3, 4)},
		{"translate4v", [&](matrix4 *d) { matrix4_translate4v(d, &base, &shift4); }, v3(12, 3, 4)},
		{"translate3v_i", [&](matrix4 *d) { matrix4_translate3v_i(d, &shift, &base); }, v3(12, 3, 4)},
		{"translate4v_i", [&](matrix4 *d) { matrix4_translate4v_i(d, &shift4, &base); }, v3(12, 3, 4)},
		// (11, 1, 1) turned a quarter about z.
		{"rotate", [&](matrix4 *d) { matrix4_rotate(d, &base, &quarter_q); }, v3(-1, 11, 1)},
		{"rotate_aa", [&](matrix4 *d) { matrix4_rotate_aa(d, &base, &quarter_z); }, v3(-1, 11, 1)},
		// (1, 1, 1) turned to (-1, 1, 1), then moved.
		{"rotate_i", [&](matrix4 *d) { matrix4_rotate_i(d, &quarter_q, &base); }, v3(9, 1, 1)},
		{"rotate_aa_i", [&](matrix4 *d) { matrix4_rotate_aa_i(d, &quarter_z, &base); }, v3(9, 1, 1)},
		{"scale", [&](matrix4 *d) { matrix4_scale(d, &base, &factors); }, v3(22, 3, 4)},
		{"scale_i", [&](matrix4 *d) { matrix4_scale_i(d, &factors, &base); }, v3(12, 3, 4)},
	};
	for (const auto &c : cases) {
		matrix4 m;
		c.build(&m);
		EXPECT_TRUE(near(transform(p, m), c.want, 1e-5f)) << c.name;
	}

	// A translation row of w 2 scales the base rows' w contribution: the row as passed.
	vec4 heavy = v4(1, 2, 3, 2);
	matrix4 m;
	// Row t of the base is (10, 0, 0, 1) and meets a translation row of (1, 2, 3, 2). That gives x
	// = 10 + 1 and w = 1 * 2, so w is passed on and not forced to 1.
	matrix4_translate4v(&m, &base, &heavy);
	EXPECT_TRUE(near(m.t, v4(11, 2, 3, 2)));
}

TEST(MathMatrix, SceneItemTransformOrder)
{
	// Scale, move the origin, turn about z, then place: the order a draw transform is built in.
	matrix4 m = identity4();
	// The origin offset is applied after the scale, so it is in scaled units: -10 puts the turning
	// point at x = 5 of the unscaled item.
	vec3 scale = v3(2, 2, 1), origin = v3(-10, 0, 0), pos = v3(100, 50, 0);
	axisang turn = aa4(0, 0, 1, KIV_RAD(90.0f));
	matrix4_scale(&m, &m, &scale);
	matrix4_translate3v(&m, &m, &origin);
	matrix4_rotate_aa(&m, &m, &turn);
	matrix4_translate3v(&m, &m, &pos);
	// (5, 0) → (10, 0) → (0, 0) → (0, 0) → (100, 50); (6, 0) → (12, 0) → (2, 0) → (0, 2).
	EXPECT_TRUE(near(transform(v3(5, 0, 0), m), v3(100, 50, 0), 1e-4f));
	EXPECT_TRUE(near(transform(v3(6, 0, 0), m), v3(100, 52, 0), 1e-4f));

	matrix4 inv;
	// The inverse takes a placed point back to the item's own coordinates: (100, 52) returns to
	// (6, 0).
	ASSERT_TRUE(matrix4_inv(&inv, &m));
	EXPECT_TRUE(near(transform(v3(100, 52, 0), inv), v3(6, 0, 0), 1e-4f));
}

TEST(MathMatrix, Matrix3AndMatrix4Conversions)
{
	matrix3 m3 = tilted_frame();
	m3.x.w = 0.25f; // a stray fourth element is carried over as it is
	matrix4 m4;
	matrix4_from_matrix3(&m4, &m3);
	EXPECT_TRUE(near(m4.x, v4(m3.x.x, m3.x.y, m3.x.z, 0.25f)));
	EXPECT_TRUE(near(m4.t, v4(3, -1, 2, 1)));

	// Another stray value, this time in a matrix4 row. Going back to matrix3 must clear the fourth
	// elements: 0.25 in x, 5 in y and the 1 in t.
	m4.y.w = 5;
	matrix3 back;
	matrix3_from_matrix4(&back, &m4);
	// The expected frame has no stray value any more, unlike the one converted at the start.
	m3.x.w = 0;
	EXPECT_TRUE(near(back, m3));
}

TEST(MathMatrix, Matrix3ProductPlacesThenEntersTheSecondFrame)
{
	matrix3 m1 = tilted_frame();
	// The same quarter turn with its origin at (10, 0, 0) as in the frame transform test.
	matrix3 m2 = frame(v3(0, 1, 0), v3(-1, 0, 0), v3(0, 0, 1), v3(10, 0, 0));
	matrix3 prod;
	matrix3_mul(&prod, &m1, &m2);

	// As a matrix4 the product maps p out of m1's frame and into m2's.
	matrix4 m1_4, prod4;
	matrix4_from_matrix3(&m1_4, &m1);
	matrix4_from_matrix3(&prod4, &prod);
	const vec3 points[] = {v3(0, 0, 0), v3(1, 2, 3), v3(-4, 0.5f, 2)};
	for (const auto &p : points) {
		// For the point (0, 0, 0), m1 places it at its origin (3, -1, 2). Relative to m2 that is
		// (-7, -1, 2), and along m2's axes it reads (-1, 7, 2).
		vec3 want = transform(p, m1_4);
		vec3_transform3x4(&want, &want, &m2);
		EXPECT_TRUE(near(transform(p, prod4), want, 1e-4f));
	}

	expect_in_place(matrix3_mul, m1, m2, "matrix3_mul");
}

TEST(MathMatrix, Matrix3TransposeAndInverseUndoTheFrame)
{
	const matrix3 m = tilted_frame();
	matrix3 t, inv;
	matrix3_transpose(&t, &m);
	ASSERT_TRUE(matrix3_inv(&inv, &m));
	// For axes that are unit length and at right angles the transpose already is the inverse,
	// origin included, so the two results must agree.
	EXPECT_TRUE(near(inv, t, 1e-5f));

	matrix4 m4, t4, prod;
	matrix4_from_matrix3(&m4, &m);
	matrix4_from_matrix3(&t4, &t);
	matrix4_mul(&prod, &m4, &t4);
	EXPECT_TRUE(near(prod, identity4(), 1e-5f));

	matrix3 self = m;
	matrix3_transpose(&self, &self);
	EXPECT_TRUE(near(self, t));

	// The general inverse also undoes a frame that scales.
	matrix3 scaled = m, scaled_inv;
	// Unequal factors break the unit lengths and right angles, so from here on the transpose could
	// not stand in for the inverse.
	vec3 factors = v3(2, 0.5f, 3);
	matrix3_scale(&scaled, &scaled, &factors);
	ASSERT_TRUE(matrix3_inv(&scaled_inv, &scaled));
	matrix4 s4, si4;
	matrix4_from_matrix3(&s4, &scaled);
	matrix4_from_matrix3(&si4, &scaled_inv);
	matrix4_mul(&prod, &s4, &si4);
	EXPECT_TRUE(near(prod, identity4(), 1e-4f));
	// The padding float of the origin must be 0, not the 1 that a matrix4 keeps in that place.
	EXPECT_EQ(scaled_inv.t.w, 0.0f);

	// A flattened frame has no inverse and its destination stays as it was.
	matrix3 flat = frame(v3(1, 0, 0), v3(0, 1, 0), v3(0, 0, 0), v3(1, 1, 1));
	matrix3 dst = m;
	// The zero third axis makes the determinant 0. As with matrix4, refusal must leave the
	// destination alone, which the byte comparison confirms.
	EXPECT_FALSE(matrix3_inv(&dst, &flat));
	EXPECT_TRUE(bytes_equal(dst, m));
}

TEST(MathMatrix, Matrix3RotateScaleAndMirror)
{
	matrix3 m, want;
	matrix3_identity(&m);
	vec3_set(&m.t, 1, 2, 3);

	axisang aa = aa4(0, 0, 1, pi / 2);
	quat q;
	quat_from_axisang(&q, &aa);
	matrix3 rotation, by_q, by_aa;
	matrix3_from_quat(&rotation, &q);
	// Rotating a matrix3 is the same as multiplying by the rotation on the right, so the origin is
	// turned along with the axes.
	matrix3_mul(&want, &m, &rotation);
	matrix3_rotate(&by_q, &m, &q);
	matrix3_rotate_aa(&by_aa, &m, &aa);
	EXPECT_TRUE(near(by_q, want));
	EXPECT_TRUE(near(by_aa, want));

	vec3 factors = v3(2, 3, 4);
	matrix3 scaled;
	// The factors also reach the origin: (1, 2, 3) becomes (2, 6, 12).
	matrix3_scale(&scaled, &m, &factors);
	EXPECT_TRUE(near(scaled, frame(v3(2, 0, 0), v3(0, 3, 0), v3(0, 0, 4), v3(2, 6, 12))));

	// Mirrored in the plane y = 1: the axes flip as directions, the origin as a point.
	plane p = make_plane(v3(0, 1, 0), 1);
	matrix3 mirrored;
	// The origin at y = 2 lies 1 in front of the plane y = 1 and lands at y = 0. The v form
	// ignores the plane's distance and turns 2 into -2.
	matrix3_mirror(&mirrored, &m, &p);
	EXPECT_TRUE(near(mirrored, frame(v3(1, 0, 0), v3(0, -1, 0), v3(0, 0, 1), v3(1, 0, 3))));
	matrix3_mirrorv(&mirrored, &m, &p);
	EXPECT_TRUE(near(mirrored, frame(v3(1, 0, 0), v3(0, -1, 0), v3(0, 0, 1), v3(1, -2, 3))));
}

// ---------------------------------------------------------------------------------------
// Planes

// One row of an intersection table: two points (an origin and a direction, or the ends
// of a segment), whether they meet the shape, and the t written (99: left untouched).
struct HitCase {
	const char *name;
	vec3 a, b;
	bool hit;
	float t;
};

template <typename Intersect> void expect_hits(std::initializer_list<HitCase> cases, Intersect intersect)
{
	for (const auto &c : cases) {
		// The start value 99 shows whether a refused test writes t. Ray against plane writes 0 on
		// refusal, while the segment tests and the box tests leave it alone.
		float t = 99;
		EXPECT_EQ(intersect(&c.a, &c.b, &t), c.hit) << c.name;
		EXPECT_NEAR(t, c.t, 1e-6f) << c.name;
	}
}

TEST(MathPlane, FromTriangle)
{
	plane p;
	// The edges from a run along x and y, so their cross product points along +z. The distance is
	// the dot product of a with that normal, which is 2.
	vec3 a = v3(0, 0, 2), b = v3(1, 0, 2), c = v3(0, 1, 2);
	plane_from_tri(&p, &a, &b, &c);
	EXPECT_TRUE(near(p.dir, v3(0, 0, 1)));
	EXPECT_FLOAT_EQ(p.dist, 2);

	// Swapping two corners reverses the winding. Normal and distance both change sign, so it is
	// the same surface facing the other way.
	plane_from_tri(&p, &a, &c, &b);
	EXPECT_TRUE(near(p.dir, v3(0, 0, -1)));
	EXPECT_FLOAT_EQ(p.dist, -2);

	// The three points now lie on one line and span no area; the result is an all-zero plane, not
	// a division by zero.
	vec3 d = v3(2, 0, 2);
	plane_from_tri(&p, &a, &b, &d);
	EXPECT_TRUE(near(p.dir, v3(0, 0, 0)));
	EXPECT_FLOAT_EQ(p.dist, 0);
}

TEST(MathPlane, TransformedPlaneHoldsTheTransformedPoints)
{
	const vec3 a = v3(1, 0, 2), b = v3(3, 1, 2.5f), c = v3(0, 2, 1);
	plane p;
	plane_from_tri(&p, &a, &b, &c);

	// The three matrices turn and shift, do the same with a uniform scale, and shift only.
	matrix4 moved = identity4();
	vec3 shift = v3(5, -3, 7), uniform = v3(2, 2, 2);
	axisang aa = aa4(0.6f, 0.8f, 0, 1.3f);
	matrix4_rotate_aa(&moved, &moved, &aa);
	matrix4_translate3v(&moved, &moved, &shift);
	matrix4 scaled = moved;
	matrix4_scale(&scaled, &scaled, &uniform);
	vec3 only_shift = v3(0, 0, 10);
	matrix4 translated = identity4();
	matrix4_translate3v(&translated, &translated, &only_shift);

	const matrix4 *matrices[] = {&moved, &scaled, &translated};
	for (const matrix4 *m : matrices) {
		plane got;
		plane_transform(&got, &p, m);
		// The normal must come out at unit length even under the matrix that scales by 2, or
		// distances to the plane would be off by that factor.
		EXPECT_NEAR(vec3_len(&got.dir), 1, 1e-5f);
		for (const vec3 &v : {a, b, c}) {
			vec3 moved_point = transform(v, *m);
			EXPECT_NEAR(vec3_plane_dist(&moved_point, &got), 0, 1e-4f);
		}
	}

	const matrix3 f = tilted_frame();
	plane got;
	plane_transform3x4(&got, &p, &f);
	EXPECT_NEAR(vec3_len(&got.dir), 1, 1e-5f);
	// Copies are taken here because the frame transform writes into v.
	for (vec3 v : {a, b, c}) {
		vec3_transform3x4(&v, &v, &f);
		EXPECT_NEAR(vec3_plane_dist(&v, &got), 0, 1e-4f);
	}

	// A pure translation along the normal moves the plane along with it.
	plane floor = make_plane(v3(0, 0, 1), 1);
	// The plane z = 1 moved by 10 becomes z = 11, with the source also the destination.
	plane_transform(&floor, &floor, &translated);
	EXPECT_TRUE(near(floor.dir, v3(0, 0, 1)));
	EXPECT_FLOAT_EQ(floor.dist, 11);
}

TEST(MathPlane, RayIntersection)
{
	// t is the remaining distance divided by the dot product of normal and direction. A direction
	// of length 4 covers 2 in half a step. From z = 5 the answer is (2 - 5) / 1 = -3, which still
	// counts as a hit, so callers wanting only what lies ahead must check the sign.
	const plane p = make_plane(v3(0, 0, 1), 2);
	expect_hits(
		{
			{"towards", v3(0, 0, 0), v3(0, 0, 1), true, 2},
			{"t in units of dir", v3(1, 1, 0), v3(0, 0, 4), true, 0.5f},
			{"behind the origin", v3(0, 0, 5), v3(0, 0, 1), true, -3},
			{"parallel", v3(0, 0, 0), v3(1, 0, 0), false, 0},
			{"nearly parallel", v3(0, 0, 0), v3(1, 0, 0.00005f), false, 0},
		},
		[&](const vec3 *origin, const vec3 *dir, float *t) { return plane_intersection_ray(&p, origin, dir, t); });
}

TEST(MathPlane, LineIntersection)
{
	// t runs from 0 at the first end to 1 at the second. From y = 0 to y = 4 the plane y = 1 is
	// met at 1 / 4, and downwards at 3 / 4. A segment lying in the plane is no hit, since no
	// single point could be named.
	const plane p = make_plane(v3(0, 1, 0), 1);
	expect_hits(
		{
			{"start on the plane", v3(0, 1, 0), v3(0, 3, 0), true, 0},
			{"both ends on the plane", v3(0, 1, 0), v3(5, 1.00005f, 0), false, 99},
			{"end on the plane", v3(0, 4, 0), v3(0, 1, 0), true, 1},
			{"crossing", v3(0, 0, 0), v3(0, 4, 0), true, 0.25f},
			{"crossing downwards", v3(0, 4, 0), v3(0, 0, 0), true, 0.75f},
			{"both in front", v3(0, 2, 0), v3(0, 3, 0), false, 99},
			{"both behind", v3(0, -2, 0), v3(0, 0, 0), false, 99},
		},
		[&](const vec3 *a, const vec3 *b, float *t) { return plane_intersection_line(&p, a, b, t); });
}

TEST(MathPlane, LineAndTriangleInside)
{
	const plane p = make_plane(v3(0, 0, 1), 0);
	// on2 is 0.05 off the plane, so it counts as lying in it at a precision of 0.1 but not at
	// 0.01. off_up sits exactly at 0.1 and already counts as off.
	vec3 on1 = v3(0, 0, 0), on2 = v3(5, 5, 0.05f), off_up = v3(0, 0, 0.1f), off_down = v3(1, 1, -0.1f);
	// The answer is false only when the tested points all lie within the precision; one point
	// further out turns it to true.
	EXPECT_FALSE(plane_line_inside(&p, &on1, &on2, 0.1f));
	EXPECT_TRUE(plane_line_inside(&p, &on1, &off_up, 0.1f));
	EXPECT_TRUE(plane_line_inside(&p, &off_down, &on1, 0.1f));
	EXPECT_TRUE(plane_line_inside(&p, &on1, &on2, 0.01f));
	EXPECT_FALSE(plane_tri_inside(&p, &on1, &on2, &on1, 0.1f));
	EXPECT_TRUE(plane_tri_inside(&p, &on1, &on2, &off_down, 0.1f));
}

// ---------------------------------------------------------------------------------------
// Boxes

TEST(MathBounds, CornersCentreMoveScaleMerge)
{
	const bounds b = box(v3(1, 2, 3), v3(4, 5, 6));
	vec3 got = v3(7, 7, 7);
	// The index is a set of bits that pick max over min per axis: 2 picks y alone, 5 picks x and
	// z, 0 is the min corner and 7 the max corner.
	bounds_get_point(&got, &b, 5);
	EXPECT_TRUE(near(got, v3(4, 2, 6)));
	bounds_get_point(&got, &b, 0);
	EXPECT_TRUE(near(got, v3(1, 2, 3)));
	bounds_get_point(&got, &b, 7);
	EXPECT_TRUE(near(got, v3(4, 5, 6)));
	bounds_get_point(&got, &b, 2);
	EXPECT_TRUE(near(got, v3(1, 5, 3)));
	got = v3(7, 7, 7);
	// Indices stop at 7. Past that the destination keeps its old value, here the sevens.
	bounds_get_point(&got, &b, 8);
	EXPECT_TRUE(near(got, v3(7, 7, 7)));

	bounds_get_center(&got, &b);
	EXPECT_TRUE(near(got, v3(2.5f, 3.5f, 4.5f)));

	bounds out;
	vec3 v = v3(1, -1, 2);
	bounds_move(&out, &b, &v);
	EXPECT_TRUE(near(out.min, v3(2, 1, 5)));
	EXPECT_TRUE(near(out.max, v3(5, 4, 8)));
	// Both corners are multiplied as they stand and not sorted afterwards. The factor -1 turns y
	// from 2..5 into -2..-5, so min.y ends up above max.y.
	bounds_scale(&out, &b, &v);
	EXPECT_TRUE(near(out.min, v3(1, -2, 6)));
	EXPECT_TRUE(near(out.max, v3(4, -5, 12)));

	const bounds other = box(v3(0, 3, 4), v3(2, 8, 5));
	bounds_merge(&out, &b, &other);
	EXPECT_TRUE(near(out.min, v3(0, 2, 3)));
	EXPECT_TRUE(near(out.max, v3(4, 8, 6)));
	vec3 point = v3(10, 0, 4);
	// Merges into b itself, not into the previous result in out: only x grows, to 10, and y drops
	// to 0.
	bounds_merge_point(&out, &b, &point);
	EXPECT_TRUE(near(out.min, v3(1, 0, 3)));
	EXPECT_TRUE(near(out.max, v3(10, 5, 6)));
}

TEST(MathBounds, TransformKeepsEveryCornerInside)
{
	const bounds b = box(v3(0, 0, 0), v3(1, 2, 3));
	matrix4 m = identity4();
	axisang quarter = aa4(0, 0, 1, pi / 2);
	vec3 shift = v3(10, 0, 0);
	// The turn sends (x, y) to (-y, x), so the y range 0..2 becomes x from -2 to 0, and the shift
	// makes it 8..10. The old x range 0..1 becomes the new y range.
	matrix4_rotate_aa(&m, &m, &quarter);
	matrix4_translate3v(&m, &m, &shift);
	bounds out;
	bounds_transform(&out, &b, &m);
	EXPECT_TRUE(near(out.min, v3(8, 0, 0), 1e-5f));
	EXPECT_TRUE(near(out.max, v3(10, 1, 3), 1e-5f));

	// A frame works the other way round: x in the frame is the world y, 0..2, and y in the frame
	// is 10 - x, so 9..10.
	const matrix3 f = frame(v3(0, 1, 0), v3(-1, 0, 0), v3(0, 0, 1), v3(10, 0, 0));
	bounds_transform3x4(&out, &b, &f);
	EXPECT_TRUE(near(out.min, v3(0, 9, 0)));
	EXPECT_TRUE(near(out.max, v3(2, 10, 3)));

	bounds self = b;
	// The new box depends on all the old corners, so they must be read before the destination is
	// written.
	bounds_transform(&self, &self, &m);
	EXPECT_TRUE(near(self.min, v3(8, 0, 0), 1e-5f));
	EXPECT_TRUE(near(self.max, v3(10, 1, 3), 1e-5f));
}

TEST(MathBounds, RayIntersection)
{
	// t counts in lengths of dir: from -5 to the face at -1 is 4 steps of 1 or 2 steps of 2. An
	// origin inside gets the distance to the exit, and running along a face counts as a hit.
	const bounds b = box(v3(-1, -1, -1), v3(1, 1, 1));
	expect_hits(
		{
			{"from outside", v3(-5, 0, 0), v3(1, 0, 0), true, 4},
			{"dir not unit", v3(-5, 0, 0), v3(2, 0, 0), true, 2},
			{"from inside gives the exit", v3(0, 0, 0), v3(0, 1, 0), true, 1},
			{"diagonal", v3(-3, -3, 0), v3(1, 1, 0), true, 2},
			{"pointing away", v3(-5, 0, 0), v3(-1, 0, 0), false, 99},
			{"passing beside", v3(-5, 2, 0), v3(1, 0, 0), false, 99},
			{"parallel outside a slab", v3(-5, 0, 3), v3(1, 0, 0), false, 99},
			{"box behind", v3(5, 5, 5), v3(1, 1, 1), false, 99},
			{"grazing a face", v3(-5, 1, 0), v3(1, 0, 0), true, 4},
		},
		[&](const vec3 *origin, const vec3 *dir, float *t) { return bounds_intersection_ray(&b, origin, dir, t); });
}

TEST(MathBounds, LineIntersectionIsAFractionOfTheSegment)
{
	// Here t is a share of the whole segment: 4 of 10 units on the first row and 8 of 20 on the
	// second, both 0.4.
	const bounds b = box(v3(-1, -1, -1), v3(1, 1, 1));
	expect_hits(
		{
			{"through", v3(-5, 0, 0), v3(5, 0, 0), true, 0.4f},
			{"through backwards", v3(0, 0, 9), v3(0, 0, -11), true, 0.4f},
			{"miss", v3(-5, 3, 0), v3(5, 3, 0), false, 99},
			{"too short", v3(-5, 0, 0), v3(-5 + 1e-6f, 0, 0), false, 99},
		},
		[&](const vec3 *v1, const vec3 *v2, float *t) { return bounds_intersection_line(&b, v1, v2, t); });
}

TEST(MathBounds, BoxesIntersect)
{
	// Shared faces count as meeting, even with no epsilon. A gap of 0.5 on x is closed by an
	// epsilon of exactly 0.5.
	const bounds a = box(v3(0, 0, 0), v3(1, 1, 1));
	struct Case {
		const char *name;
		bounds b;
		float epsilon;
		bool want;
	} cases[] = {
		{"overlap", box(v3(0.5f, 0.5f, 0.5f), v3(2, 2, 2)), 0, true},
		{"inside", box(v3(0.2f, 0.2f, 0.2f), v3(0.3f, 0.3f, 0.3f)), 0, true},
		{"touching", box(v3(1, 0, 0), v3(2, 1, 1)), 0, true},
		{"gap on x", box(v3(1.5f, 0, 0), v3(2, 1, 1)), 0, false},
		{"gap within epsilon", box(v3(1.5f, 0, 0), v3(2, 1, 1)), 0.5f, true},
		{"gap on z only", box(v3(0, 0, -3), v3(1, 1, -2)), 0, false},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(bounds_intersects(&a, &c.b, c.epsilon), c.want) << c.name;
		// The answer must not depend on which box comes first.
		EXPECT_EQ(bounds_intersects(&c.b, &a, c.epsilon), c.want) << c.name;
	}
}

TEST(MathBounds, OrientedBoxesIntersect)
{
	// An unturned box reaches 1 from its centre and a box turned by 45 degrees reaches about
	// 1.414, so contact ends at a shift of about 2.414, between the 2.3 and 2.5 of the table.
	const bounds unit = box(v3(-1, -1, -1), v3(1, 1, 1));
	struct Case {
		const char *name;
		vec3 shift;
		float turn;
		bool want;
	} cases[] = {
		{"same place", v3(0, 0, 0), 0, true},
		{"overlapping", v3(1.5f, 0, 0), 0, true},
		{"apart", v3(3, 0, 0), 0, false},
		// Turned 45 degrees, the corner reaches sqrt(2) from its centre.
		{"turned corner reaches", v3(2.3f, 0, 0), pi / 4, true},
		{"turned corner falls short", v3(2.5f, 0, 0), pi / 4, false},
	};
	for (const auto &c : cases) {
		axisang aa = aa4(0, 0, 1, c.turn);
		matrix4 m = identity4();
		// The turn comes before the shift, so the box spins about its own centre and the shift
		// stays along world x.
		matrix4_rotate_aa(&m, &m, &aa);
		matrix4_translate3v(&m, &m, &c.shift);
		EXPECT_EQ(bounds_intersects_obb(&unit, &unit, &m, 0), c.want) << c.name;

		// The same placement as a frame: a frame maps points into its own space, so the
		// frame that moves points by m is the transpose of m's own frame.
		matrix3 f, placed;
		matrix3_from_matrix4(&f, &m);
		matrix3_transpose(&placed, &f);
		EXPECT_EQ(bounds_intersects_obb3x4(&unit, &unit, &placed, 0), c.want) << c.name;
	}

	// A placement that flattens b1 still answers, through the forward test alone.
	matrix4 flat = identity4();
	// With the third axis flattened the matrix has no inverse, so nothing can be tested from the
	// other box's side.
	flat.z.z = 0;
	EXPECT_TRUE(bounds_intersects_obb(&unit, &unit, &flat, 0));
	// Moved 5 along x, the flattened box is well clear, which the remaining test can still tell.
	vec4_set(&flat.t, 5, 0, 0, 1);
	EXPECT_FALSE(bounds_intersects_obb(&unit, &unit, &flat, 0));
}

TEST(MathBounds, AgainstPlanes)
{
	const bounds b = box(v3(0, 0, 0), v3(2, 2, 2));
	struct Case {
		const char *name;
		plane p;
		bounds_plane_side side;
		// In the rows below this is true for boxes behind or crossing the plane and false only for
		// those in front; a box that merely touches counts as crossing.
		bool under;
		// Does not depend on the plane's dist. Facing down, y from 0 to 2 gives 0 to -2, so the
		// lowest value is -2.
		float min_dist;
	} cases[] = {
		{"box in front", make_plane(v3(0, 1, 0), -1), BOUNDS_PLANE_FRONT, false, 0},
		{"box behind", make_plane(v3(0, 1, 0), 3), BOUNDS_PLANE_BEHIND, true, 0},
		{"box crossing", make_plane(v3(0, 1, 0), 1), BOUNDS_PLANE_CROSSING, true, 0},
		{"box touching", make_plane(v3(0, 1, 0), 0), BOUNDS_PLANE_CROSSING, true, 0},
		{"facing down, box behind", make_plane(v3(0, -1, 0), 1), BOUNDS_PLANE_BEHIND, true, -2},
		{"diagonal crossing", make_plane(v3(sqrtf(0.5f), sqrtf(0.5f), 0), 1), BOUNDS_PLANE_CROSSING, true, 0},
		{"diagonal in front", make_plane(v3(-sqrtf(0.5f), 0, -sqrtf(0.5f)), -3), BOUNDS_PLANE_FRONT, false,
		 -2 * sqrtf(2.0f)},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(bounds_plane_test(&b, &c.p), c.side) << c.name;
		EXPECT_EQ(bounds_under_plane(&b, &c.p), c.under) << c.name;
		// The lowest value of dot(point, dir) over the box.
		EXPECT_NEAR(bounds_min_dist(&b, &c.p), c.min_dist, 1e-5f) << c.name;
	}
}

// ---------------------------------------------------------------------------------------
// Polar coordinates, eased motion, random numbers

TEST(MathExtra, PolarCoordinates)
{
	// The parts are elevation, heading and radius. Elevation sets y, while heading 0 points along
	// +z.
	vec3 polar = v3(0.3f, -2.0f, 5), cart, back;
	polar_to_cart(&cart, &polar);
	EXPECT_TRUE(near(cart, v3(5 * cosf(0.3f) * sinf(-2.0f), 5 * sinf(0.3f), 5 * cosf(0.3f) * cosf(-2.0f))));
	cart_to_polar(&back, &cart);
	EXPECT_TRUE(near(back, polar, 1e-5f));

	vec3 up = v3(0, 2, 0);
	// Straight up leaves the heading undefined; it comes back as 0.
	cart_to_polar(&back, &up);
	EXPECT_TRUE(near(back, v3(pi / 2, 0, 2)));
	vec3 tiny = v3(0.00005f, 0, 0);
	// A vector this short is treated as having no direction; the nines prove that zeros were
	// written.
	back = v3(9, 9, 9);
	cart_to_polar(&back, &tiny);
	EXPECT_TRUE(near(back, v3(0, 0, 0)));

	vec2 angles;
	vec3 n = v3(1, 0, 0);
	// The two angles come in the opposite order to cart_to_polar: heading first, then elevation.
	norm_to_polar(&angles, &n);
	EXPECT_TRUE(near(angles, v2(pi / 2, 0)));
	n = v3(0, -1, 0);
	norm_to_polar(&angles, &n);
	EXPECT_TRUE(near(angles, v2(0, -pi / 2)));

	vec2 a = v2(pi / 2, pi / 2);
	// Here the first angle is measured from the z axis and the second turns about it. With the
	// first at 0 the result is +z whatever the second is, as the next case shows, so this does not
	// read angles the way norm_to_polar writes them.
	polar_to_norm(&n, &a);
	EXPECT_TRUE(near(n, v3(0, 1, 0)));
	a = v2(0, 1.234f);
	polar_to_norm(&n, &a);
	EXPECT_TRUE(near(n, v3(0, 0, 1)));
}

TEST(MathExtra, TorqueFloat)
{
	struct Case {
		// The step is distance times torque, raised to min_adjust if smaller, then multiplied by
		// t. From 0 to 10, torque 0.1 gives 1, and torque 0.01 gives 0.1, which is raised to 0.5.
		// With t = 20 the step of 20 would overshoot and stops at 10.
		float a, b, torque, min_adjust, t, want;
	} cases[] = {
		{0, 10, 0.1f, 0.5f, 1, 1},        // the proportional step
		{0, 10, 0.01f, 0.5f, 1, 0.5f},    // the smallest step wins
		{0, 10, 0.1f, 0.5f, 20, 10},      // capped at the target
		{10, 0, 0.1f, 0.5f, 1, 9},        // moving down
		{10, 0, 0.01f, 0.5f, 1, 9.5f},
		{10, 0, 0.1f, 0.5f, 20, 0},       // floored at the target
		{5, 5.00005f, 1, 1, 1, 5.00005f}, // close enough: the target itself
		{0, 10, 0.1f, 0.5f, 0, 0},
	};
	for (const auto &c : cases)
		EXPECT_FLOAT_EQ(calc_torquef(c.a, c.b, c.torque, c.min_adjust, c.t), c.want)
			<< c.a << " -> " << c.b << " torque " << c.torque << " t " << c.t;
}

TEST(MathExtra, TorqueVector)
{
	// The target is 10 away in the direction (0, 0.6, 0.8). The first call moves by 10 * 0.1 = 1;
	// the second would move 0.1 and is raised to the minimum of 0.5.
	const vec3 a = v3(0, 0, 0), b = v3(0, 6, 8);
	vec3 got;
	calc_torque(&got, &a, &b, 0.1f, 0.5f, 1);
	EXPECT_TRUE(near(got, v3(0, 0.6f, 0.8f)));
	calc_torque(&got, &a, &b, 0.01f, 0.5f, 1);
	EXPECT_TRUE(near(got, v3(0, 0.3f, 0.4f)));
	// A step that would end within 0.01 of the target lands on it.
	calc_torque(&got, &a, &b, 0.1f, 0.5f, 9.995f);
	EXPECT_TRUE(near(got, b));
	// A step of 9.9 leaves 0.1 to go, more than the snapping distance, so the result stays short
	// of the target.
	calc_torque(&got, &a, &b, 0.1f, 0.5f, 9.9f);
	EXPECT_TRUE(near(got, v3(0, 6 * 0.99f, 8 * 0.99f)));

	const vec3 close = v3(0.00005f, 0, 0);
	// Torque and minimum are both 0, so no step could bring it there: the target is returned
	// because the two points already count as equal.
	calc_torque(&got, &a, &close, 0, 0, 1);
	EXPECT_TRUE(near(got, close));

	vec3 self = a;
	calc_torque(&self, &self, &b, 0.1f, 0.5f, 1);
	EXPECT_TRUE(near(self, v3(0, 0.6f, 0.8f)));
}

TEST(MathExtra, RandomNumbersStayInRange)
{
	// A fixed seed gives the C library's generator the same sequence on each run. It is
	// process-wide state, so this also affects whatever calls rand afterwards.
	srand(1234);
	// Both start beyond the opposite end of the range, so the first sample replaces them.
	float lowest = 2, highest = -2;
	for (int i = 0; i < 20000; i++) {
		float r = rand_float(true);
		ASSERT_GE(r, 0.0f);
		ASSERT_LE(r, 1.0f);
		float s = rand_float(false);
		ASSERT_GE(s, -1.0f);
		ASSERT_LE(s, 1.0f);
		lowest = fminf(lowest, s);
		highest = fmaxf(highest, s);
	}
	// The signed form covers both halves.
	EXPECT_LT(lowest, -0.9f);
	// A signed form that only gave values on one side of zero would pass the range checks above
	// but fail one of these two.
	EXPECT_GT(highest, 0.9f);

	vec3 v = v3(5, 5, 5);
	vec3_rand(&v, true);
	// The fourth float starts at 0 from v3, and filling the vector must not put a random number
	// there.
	EXPECT_EQ(v.w, 0.0f);
	for (int i = 0; i < 3; i++) {
		EXPECT_GE(v.ptr[i], 0.0f);
		EXPECT_LE(v.ptr[i], 1.0f);
	}
}

} // namespace
