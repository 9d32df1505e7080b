// The engine's colour and depth formats as DXGI formats, the object list, and the
// conversions of engine state enumerations.

#include "d3d11-subsystem.h"

namespace {

// Translates the engine's graphics enumerations into Direct3D 11 and DXGI values, and holds two
// small pieces used elsewhere in the backend: the linked list of device objects and the text of a
// shader compile error. Colour formats go through one table, read by enum index in the forward
// direction and searched by resource format in the reverse one. State enumerations go through
// switches, each with a fallback for a value outside its cases. The object constructor and
// destructor keep the device's list current, and device recovery walks that list. The equality
// operators compare state descriptions field by field.
struct format_row {
	// Format the texture itself is created with. A typeless one lets the same texture carry both a
	// plain and an sRGB view.
	DXGI_FORMAT resource;
	DXGI_FORMAT view;
	// Differs from view only in the rows with a typeless resource, where it is the sRGB form, so
	// that sampling yields linear values.
	DXGI_FORMAT view_linear;
	// Equal for formats whose texels can be copied raw into each other: the typeless RGBA row and
	// the RGBA UNORM row both give R8G8B8A8_TYPELESS although their resource formats differ.
	DXGI_FORMAT copy_class;
};

// Indexed by gs_color_format; row 0 is GS_FMT_UNKNOWN.
constexpr format_row format_table[] = {
	{DXGI_FORMAT_UNKNOWN, DXGI_FORMAT_UNKNOWN, DXGI_FORMAT_UNKNOWN, DXGI_FORMAT_UNKNOWN},
	{DXGI_FORMAT_A8_UNORM, DXGI_FORMAT_A8_UNORM, DXGI_FORMAT_A8_UNORM, DXGI_FORMAT_A8_UNORM},
	{DXGI_FORMAT_R8_UNORM, DXGI_FORMAT_R8_UNORM, DXGI_FORMAT_R8_UNORM, DXGI_FORMAT_R8_UNORM},
	{DXGI_FORMAT_R8G8B8A8_TYPELESS, DXGI_FORMAT_R8G8B8A8_UNORM, DXGI_FORMAT_R8G8B8A8_UNORM_SRGB,
	 DXGI_FORMAT_R8G8B8A8_TYPELESS},
	{DXGI_FORMAT_B8G8R8X8_TYPELESS, DXGI_FORMAT_B8G8R8X8_UNORM, DXGI_FORMAT_B8G8R8X8_UNORM_SRGB,
	 DXGI_FORMAT_B8G8R8X8_TYPELESS},
	{DXGI_FORMAT_B8G8R8A8_TYPELESS, DXGI_FORMAT_B8G8R8A8_UNORM, DXGI_FORMAT_B8G8R8A8_UNORM_SRGB,
	 DXGI_FORMAT_B8G8R8A8_TYPELESS},
	{DXGI_FORMAT_R10G10B10A2_UNORM, DXGI_FORMAT_R10G10B10A2_UNORM, DXGI_FORMAT_R10G10B10A2_UNORM,
	 DXGI_FORMAT_R10G10B10A2_UNORM},
	{DXGI_FORMAT_R16G16B16A16_UNORM, DXGI_FORMAT_R16G16B16A16_UNORM, DXGI_FORMAT_R16G16B16A16_UNORM,
	 DXGI_FORMAT_R16G16B16A16_UNORM},
	{DXGI_FORMAT_R16_UNORM, DXGI_FORMAT_R16_UNORM, DXGI_FORMAT_R16_UNORM, DXGI_FORMAT_R16_UNORM},
	{DXGI_FORMAT_R16G16B16A16_FLOAT, DXGI_FORMAT_R16G16B16A16_FLOAT, DXGI_FORMAT_R16G16B16A16_FLOAT,
	 DXGI_FORMAT_R16G16B16A16_FLOAT},
	{DXGI_FORMAT_R32G32B32A32_FLOAT, DXGI_FORMAT_R32G32B32A32_FLOAT, DXGI_FORMAT_R32G32B32A32_FLOAT,
	 DXGI_FORMAT_R32G32B32A32_FLOAT},
	{DXGI_FORMAT_R16G16_FLOAT, DXGI_FORMAT_R16G16_FLOAT, DXGI_FORMAT_R16G16_FLOAT, DXGI_FORMAT_R16G16_FLOAT},
	{DXGI_FORMAT_R32G32_FLOAT, DXGI_FORMAT_R32G32_FLOAT, DXGI_FORMAT_R32G32_FLOAT, DXGI_FORMAT_R32G32_FLOAT},
	{DXGI_FORMAT_R16_FLOAT, DXGI_FORMAT_R16_FLOAT, DXGI_FORMAT_R16_FLOAT, DXGI_FORMAT_R16_FLOAT},
	{DXGI_FORMAT_R32_FLOAT, DXGI_FORMAT_R32_FLOAT, DXGI_FORMAT_R32_FLOAT, DXGI_FORMAT_R32_FLOAT},
	{DXGI_FORMAT_BC1_UNORM, DXGI_FORMAT_BC1_UNORM, DXGI_FORMAT_BC1_UNORM, DXGI_FORMAT_BC1_UNORM},
	{DXGI_FORMAT_BC2_UNORM, DXGI_FORMAT_BC2_UNORM, DXGI_FORMAT_BC2_UNORM, DXGI_FORMAT_BC2_UNORM},
	{DXGI_FORMAT_BC3_UNORM, DXGI_FORMAT_BC3_UNORM, DXGI_FORMAT_BC3_UNORM, DXGI_FORMAT_BC3_UNORM},
	{DXGI_FORMAT_R8G8_UNORM, DXGI_FORMAT_R8G8_UNORM, DXGI_FORMAT_R8G8_UNORM, DXGI_FORMAT_R8G8_UNORM},
	{DXGI_FORMAT_R8G8B8A8_UNORM, DXGI_FORMAT_R8G8B8A8_UNORM, DXGI_FORMAT_R8G8B8A8_UNORM,
	 DXGI_FORMAT_R8G8B8A8_TYPELESS},
	{DXGI_FORMAT_B8G8R8X8_UNORM, DXGI_FORMAT_B8G8R8X8_UNORM, DXGI_FORMAT_B8G8R8X8_UNORM,
	 DXGI_FORMAT_B8G8R8X8_TYPELESS},
	{DXGI_FORMAT_B8G8R8A8_UNORM, DXGI_FORMAT_B8G8R8A8_UNORM, DXGI_FORMAT_B8G8R8A8_UNORM,
	 DXGI_FORMAT_B8G8R8A8_TYPELESS},
	{DXGI_FORMAT_R16G16_UNORM, DXGI_FORMAT_R16G16_UNORM, DXGI_FORMAT_R16G16_UNORM, DXGI_FORMAT_R16G16_UNORM},
};
constexpr size_t format_count = sizeof(format_table) / sizeof(format_table[0]);
// Checks the number of rows, not their order. Two swapped rows would still compile, so each row
// must stand at the position of its enum value.
static_assert(format_count == GS_FMT_RG16 + 1, "one row per colour format");

// A value outside the table gets the UNKNOWN row, so the lookups below never read past the end.
const format_row &row_of(gs_color_format format)
{
	// The unsigned cast turns a negative value into a huge index, so one comparison covers both
	// ends of the range.
	const size_t i = (size_t)format;
	return i < format_count ? format_table[i] : format_table[0];
}

} // namespace

DXGI_FORMAT dxgi_format_resource(gs_color_format format)
{
	return row_of(format).resource;
}

DXGI_FORMAT dxgi_format_view(gs_color_format format)
{
	return row_of(format).view;
}

// For GS_FMT_BGRA this gives B8G8R8A8_UNORM_SRGB where dxgi_format_view gives B8G8R8A8_UNORM. For
// a row without an sRGB form both return the same format.
DXGI_FORMAT dxgi_format_view_linear(gs_color_format format)
{
	return row_of(format).view_linear;
}

DXGI_FORMAT dxgi_format_copy_class(gs_color_format format)
{
	return row_of(format).copy_class;
}

// DXGI_FORMAT_UNKNOWN is the answer for a value without a depth format, so a caller that needs a
// depth buffer has to test for it.
DXGI_FORMAT dxgi_format_zstencil(gs_zstencil_format format)
{
	switch (format) {
	case GS_Z16:
		return DXGI_FORMAT_D16_UNORM;
	case GS_Z24_S8:
		return DXGI_FORMAT_D24_UNORM_S8_UINT;
	case GS_Z32F:
		return DXGI_FORMAT_D32_FLOAT;
	case GS_Z32F_S8X24:
		return DXGI_FORMAT_D32_FLOAT_S8X24_UINT;
	default:
		return DXGI_FORMAT_UNKNOWN;
	}
}

// Reverse lookup by the resource column, whose entries are all different, so at most one row fits.
// R8G8B8A8_TYPELESS finds row 3 and R8G8B8A8_UNORM finds row 19, while an sRGB format appears only
// as a linear view and gives GS_FMT_UNKNOWN.
gs_color_format color_format_from_dxgi(DXGI_FORMAT format)
{
	if (format == DXGI_FORMAT_UNKNOWN)
		return GS_FMT_UNKNOWN;
	for (size_t i = 1; i < format_count; i++)
		if (format_table[i].resource == format)
			return (gs_color_format)i;
	return GS_FMT_UNKNOWN;
}

// ---------------------------------------------------------------------------

gs_obj::gs_obj(gs_device_t *device_, gs_obj_kind kind) : device(device_), obj_kind(kind)
{
	// Inserts at the head, so a walk from first_obj meets the newest object first. The old head
	// must be read before it is overwritten below.
	next = device->first_obj;
	// prev_next holds the address of whichever pointer leads to this object, either the device's
	// head or the previous object's next. Unlinking then needs no special case for the first
	// object.
	prev_next = &device->first_obj;
	device->first_obj = this;
	if (next)
		next->prev_next = &next;
}

gs_obj::~gs_obj()
{
	// Whatever pointed here now points to the next object; a null prev_next means there is no such
	// pointer to patch.
	if (prev_next)
		*prev_next = next;
	// The follower takes over the back link, otherwise its own destructor would write into this
	// freed object.
	if (next)
		next->prev_next = prev_next;
}

ShaderError::ShaderError(ID3DBlob *errors, HRESULT hr) : hr(hr)
{
	// A null or empty blob leaves the text empty and only hr tells what failed. The length is
	// passed explicitly, so the copy does not depend on a terminator.
	if (errors && errors->GetBufferSize())
		text.assign((const char *)errors->GetBufferPointer(), errors->GetBufferSize());
	// Some compilers end the text with its terminator; keep it out of the string.
	while (!text.empty() && text.back() == '\0')
		text.pop_back();
}

// ---------------------------------------------------------------------------

D3D11_BLEND convert_gs_blend_type(gs_blend_type type)
{
	// There is no default label here, so a compiler that checks switch coverage can point out an
	// enumerator that was forgotten. Direct3D 11 refuses colour factors in the alpha slots of a
	// blend description, and this conversion does not check which slot its result is for.
	switch (type) {
	case GS_BLEND_ZERO:
		return D3D11_BLEND_ZERO;
	case GS_BLEND_ONE:
		return D3D11_BLEND_ONE;
	case GS_BLEND_SRCCOLOR:
		return D3D11_BLEND_SRC_COLOR;
	case GS_BLEND_INVSRCCOLOR:
		return D3D11_BLEND_INV_SRC_COLOR;
	case GS_BLEND_SRCALPHA:
		return D3D11_BLEND_SRC_ALPHA;
	case GS_BLEND_INVSRCALPHA:
		return D3D11_BLEND_INV_SRC_ALPHA;
	case GS_BLEND_DSTCOLOR:
		return D3D11_BLEND_DEST_COLOR;
	case GS_BLEND_INVDSTCOLOR:
		return D3D11_BLEND_INV_DEST_COLOR;
	case GS_BLEND_DSTALPHA:
		return D3D11_BLEND_DEST_ALPHA;
	case GS_BLEND_INVDSTALPHA:
		return D3D11_BLEND_INV_DEST_ALPHA;
	case GS_BLEND_SRCALPHASAT:
		return D3D11_BLEND_SRC_ALPHA_SAT;
	}
	// Reached only by a value outside the cases; a factor of one leaves the operand unscaled.
	return D3D11_BLEND_ONE;
}

D3D11_BLEND_OP convert_gs_blend_op_type(gs_blend_op_type type)
{
	switch (type) {
	case GS_BLEND_OP_ADD:
		return D3D11_BLEND_OP_ADD;
	case GS_BLEND_OP_SUBTRACT:
		return D3D11_BLEND_OP_SUBTRACT;
	case GS_BLEND_OP_REVERSE_SUBTRACT:
		return D3D11_BLEND_OP_REV_SUBTRACT;
	case GS_BLEND_OP_MIN:
		return D3D11_BLEND_OP_MIN;
	case GS_BLEND_OP_MAX:
		return D3D11_BLEND_OP_MAX;
	}
	// Addition is the ordinary blend equation, so an unknown operation still blends.
	return D3D11_BLEND_OP_ADD;
}

// Which winding counts as the front is decided by the rasterizer description, not here. An unknown
// mode culls back faces.
D3D11_CULL_MODE convert_gs_cull_mode(gs_cull_mode mode)
{
	switch (mode) {
	case GS_BACK:
		return D3D11_CULL_BACK;
	case GS_FRONT:
		return D3D11_CULL_FRONT;
	case GS_NEITHER:
		return D3D11_CULL_NONE;
	}
	return D3D11_CULL_BACK;
}

D3D11_COMPARISON_FUNC convert_gs_depth_test(gs_depth_test test)
{
	switch (test) {
	case GS_NEVER:
		return D3D11_COMPARISON_NEVER;
	case GS_LESS:
		return D3D11_COMPARISON_LESS;
	case GS_LEQUAL:
		return D3D11_COMPARISON_LESS_EQUAL;
	case GS_EQUAL:
		return D3D11_COMPARISON_EQUAL;
	case GS_GEQUAL:
		return D3D11_COMPARISON_GREATER_EQUAL;
	case GS_GREATER:
		return D3D11_COMPARISON_GREATER;
	case GS_NOTEQUAL:
		return D3D11_COMPARISON_NOT_EQUAL;
	case GS_ALWAYS:
		return D3D11_COMPARISON_ALWAYS;
	}
	// An unknown test rejects every pixel, so a bad value shows up as missing geometry.
	return D3D11_COMPARISON_NEVER;
}

// Increment and decrement map to the wrapping operations, not the saturating ones: in an 8-bit
// stencil buffer 255 plus one becomes 0, and 0 minus one becomes 255.
D3D11_STENCIL_OP convert_gs_stencil_op(gs_stencil_op_type op)
{
	switch (op) {
	case GS_KEEP:
		return D3D11_STENCIL_OP_KEEP;
	case GS_ZERO:
		return D3D11_STENCIL_OP_ZERO;
	case GS_REPLACE:
		return D3D11_STENCIL_OP_REPLACE;
	case GS_INCR:
		return D3D11_STENCIL_OP_INCR;
	case GS_DECR:
		return D3D11_STENCIL_OP_DECR;
	case GS_INVERT:
		return D3D11_STENCIL_OP_INVERT;
	}
	return D3D11_STENCIL_OP_KEEP;
}

// Lists and strips read the same vertices differently: six vertices make two triangles as a list
// and four as a strip.
D3D11_PRIMITIVE_TOPOLOGY convert_gs_topology(gs_draw_mode mode)
{
	switch (mode) {
	case GS_POINTS:
		return D3D11_PRIMITIVE_TOPOLOGY_POINTLIST;
	case GS_LINES:
		return D3D11_PRIMITIVE_TOPOLOGY_LINELIST;
	case GS_LINESTRIP:
		return D3D11_PRIMITIVE_TOPOLOGY_LINESTRIP;
	case GS_TRIS:
		return D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST;
	case GS_TRISTRIP:
		return D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP;
	}
	return D3D11_PRIMITIVE_TOPOLOGY_POINTLIST;
}

// In these names a filter word applies to all the stages listed before it since the last one, so
// MIN_POINT_MAG_MIP_LINEAR is point for minification and linear for both magnification and mips.
D3D11_FILTER convert_gs_filter(gs_sample_filter filter)
{
	switch (filter) {
	case GS_FILTER_POINT:
		return D3D11_FILTER_MIN_MAG_MIP_POINT;
	case GS_FILTER_LINEAR:
		return D3D11_FILTER_MIN_MAG_MIP_LINEAR;
	case GS_FILTER_ANISOTROPIC:
		return D3D11_FILTER_ANISOTROPIC;
	case GS_FILTER_MIN_MAG_POINT_MIP_LINEAR:
		return D3D11_FILTER_MIN_MAG_POINT_MIP_LINEAR;
	case GS_FILTER_MIN_POINT_MAG_LINEAR_MIP_POINT:
		return D3D11_FILTER_MIN_POINT_MAG_LINEAR_MIP_POINT;
	case GS_FILTER_MIN_POINT_MAG_MIP_LINEAR:
		return D3D11_FILTER_MIN_POINT_MAG_MIP_LINEAR;
	case GS_FILTER_MIN_LINEAR_MAG_MIP_POINT:
		return D3D11_FILTER_MIN_LINEAR_MAG_MIP_POINT;
	case GS_FILTER_MIN_LINEAR_MAG_POINT_MIP_LINEAR:
		return D3D11_FILTER_MIN_LINEAR_MAG_POINT_MIP_LINEAR;
	case GS_FILTER_MIN_MAG_LINEAR_MIP_POINT:
		return D3D11_FILTER_MIN_MAG_LINEAR_MIP_POINT;
	}
	return D3D11_FILTER_MIN_MAG_MIP_POINT;
}

// For a coordinate of 1.25, wrap samples at 0.25 and mirror at 0.75, while clamp stays at the
// edge. An unknown mode wraps.
D3D11_TEXTURE_ADDRESS_MODE convert_gs_address_mode(gs_address_mode mode)
{
	switch (mode) {
	case GS_ADDRESS_CLAMP:
		return D3D11_TEXTURE_ADDRESS_CLAMP;
	case GS_ADDRESS_WRAP:
		return D3D11_TEXTURE_ADDRESS_WRAP;
	case GS_ADDRESS_MIRROR:
		return D3D11_TEXTURE_ADDRESS_MIRROR;
	case GS_ADDRESS_BORDER:
		return D3D11_TEXTURE_ADDRESS_BORDER;
	case GS_ADDRESS_MIRRORONCE:
		return D3D11_TEXTURE_ADDRESS_MIRROR_ONCE;
	}
	return D3D11_TEXTURE_ADDRESS_WRAP;
}

// Compared by member, since padding bytes could make a memcmp differ for equal values. A field
// added to the struct must be added here too, or descriptions that differ only in it would count
// as equal.
bool operator==(const stencil_face_desc &a, const stencil_face_desc &b)
{
	return a.test == b.test && a.fail == b.fail && a.zfail == b.zfail && a.zpass == b.zpass;
}

// Settings of a disabled test still count: two descriptions with depth off but different depth
// functions are unequal. The two faces use the operator above.
bool operator==(const zstencil_state_desc &a, const zstencil_state_desc &b)
{
	return a.depth_enabled == b.depth_enabled && a.depth_write_enabled == b.depth_write_enabled &&
	       a.depth_func == b.depth_func && a.stencil_enabled == b.stencil_enabled &&
	       a.stencil_write_enabled == b.stencil_write_enabled && a.front == b.front && a.back == b.back;
}

bool operator==(const raster_state_desc &a, const raster_state_desc &b)
{
	return a.cull_mode == b.cull_mode && a.scissor_enabled == b.scissor_enabled;
}

// The write mask for each channel is part of the comparison, so descriptions with equal factors
// but different masks stay distinct.
bool operator==(const blend_state_desc &a, const blend_state_desc &b)
{
	return a.blend_enabled == b.blend_enabled && a.src_color == b.src_color && a.dest_color == b.dest_color &&
	       a.src_alpha == b.src_alpha && a.dest_alpha == b.dest_alpha && a.op == b.op &&
	       a.red_enabled == b.red_enabled && a.green_enabled == b.green_enabled &&
	       a.blue_enabled == b.blue_enabled && a.alpha_enabled == b.alpha_enabled;
}
