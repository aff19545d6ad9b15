/*
 * Converts colours between 8-bit sRGB and a hue, chroma and tone space built on a colour
 * appearance model under one fixed set of viewing conditions. hctOf goes forward: it linearizes
 * the channels, adapts them to the viewing conditions and reads hue and chroma, while tone is the
 * L* of the luminance. hctToArgb goes back: greys and extreme tones skip the model, and other
 * colours are found by Newton steps on J at the tone's luminance. When the requested chroma is out
 * of gamut, it instead bisects the edge of the RGB cube's cross-section at that luminance. Both
 * directions share the viewing conditions, which are computed once on first use.
 */
#include "app/ui/material/hct.h"

#include <algorithm>
#include <array>
#include <cmath>

// Every expression keeps the operand order of the published rules so that results match them
// to the last bit, and so the ARGB values exactly.
namespace velun::ui::material {

namespace {

using Vec3 = std::array<double, 3>;
using Mat3 = std::array<Vec3, 3>;

constexpr double kPi = 3.141592653589793;

constexpr Mat3 kXyzToSrgb{{
    {3.2413774792388685, -1.5376652402851851, -0.49885366846268053},
    {-0.9691452513005321, 1.8758853451067872, 0.04156585616912061},
    {0.05562093689691305, -0.20395524564742123, 1.0571799111220335},
}};
// Reference white with Y = 100, so dividing a luminance by its Y component gives a 0–1 ratio.
constexpr Vec3 kWhiteD65{95.047, 100.0, 108.883};

// This takes linear RGB straight to the values chromaticAdaptation expects. It replaces the
// separate XYZ, cone, rgbD and fl / 100 steps that hctOf spells out, so hueOf can compute a hue in
// one product.
constexpr Mat3 kScaledDiscountFromLinrgb{{
    {0.001200833568784504, 0.002389694492170889, 0.0002795742885861124},
    {0.0005891086651375999, 0.0029785502573438758, 0.0003270666104008398},
    {0.00010146692491640572, 0.0005364214359186694, 0.0032979401770712076},
}};
// Goes the other way, from the inverse-adapted values back to linear RGB. It is used by the J
// solver.
constexpr Mat3 kLinrgbFromScaledDiscount{{
    {1373.2198709594231, -1100.4251190754821, -7.278681089101213},
    {-271.815969077903, 559.6580465940733, -32.46047482791194},
    {1.9622899599665666, -57.173814538844006, 308.7233197812385},
}};
// Luminance weights of linear RGB. They are the same as the Y row that hctOf uses.
constexpr Vec3 kYFromLinrgb{0.2126, 0.7152, 0.0722};

// Linear components (0 to 100) at the midpoints between two 8-bit sRGB values; kept as
// published, since recomputing them differs in the last bit.
constexpr std::array<double, 255> kCriticalPlanes{
    0.015176349177441876, 0.045529047532325624, 0.07588174588720938, 0.10623444424209313,
    0.13658714259697685, 0.16693984095186062, 0.19729253930674434, 0.2276452376616281,
    0.2579979360165119, 0.28835063437139563, 0.3188300904430532, 0.350925934958123,
    0.3848314933096426, 0.42057480301049466, 0.458183274052838, 0.4976837250274023,
    0.5391024159806381, 0.5824650784040898, 0.6277969426914107, 0.6751227633498623,
    0.7244668422128921, 0.775853049866786, 0.829304845476233, 0.8848452951698498,
    0.942497089126609, 1.0022825574869039, 1.0642236851973577, 1.1283421258858297,
    1.1946592148522128, 1.2631959812511864, 1.3339731595349034, 1.407011200216447,
    1.4823302800086415, 1.5599503113873272, 1.6398909516233677, 1.7221716113234105,
    1.8068114625156377, 1.8938294463134073, 1.9832442801866852, 2.075074464868551,
    2.1693382909216234, 2.2660538449872063, 2.36523901573795, 2.4669114995532007,
    2.5710888059345764, 2.6777882626779785, 2.7870270208169257, 2.898822059350997,
    3.0131901897720907, 3.1301480604002863, 3.2497121605402226, 3.3718988244681087,
    3.4967242352587946, 3.624204428461639, 3.754355295633311, 3.887192587735158,
    4.022731918402185, 4.160988767090289, 4.301978482107941, 4.445716283538092,
    4.592217266055746, 4.741496401646282, 4.893568542229298, 5.048448422192488,
    5.20615066083972, 5.3666897647573375, 5.5300801301023865, 5.696336044816294,
    5.865471690767354, 6.037501145825082, 6.212438385869475, 6.390297286737924,
    6.571091626112461, 6.7548350853498045, 6.941541251256611, 7.131223617812143,
    7.323895587840543, 7.5195704746346665, 7.7182615035334345, 7.919981813454504,
    8.124744458384042, 8.332562408825165, 8.543448553206703, 8.757415699253682,
    8.974476575321063, 9.194643831691977, 9.417930041841839, 9.644347703669503,
    9.873909240696694, 10.106627003236781, 10.342513269534024, 10.58158024687427,
    10.8238400726681, 11.069304815507364, 11.317986476196008, 11.569896988756009,
    11.825048221409341, 12.083451977536606, 12.345119996613247, 12.610063955123938,
    12.878295467455942, 13.149826086772048, 13.42466730586372, 13.702830557985108,
    13.984327217668513, 14.269168601521828, 14.55736596900856, 14.848930523210871,
    15.143873411576273, 15.44220572664832, 15.743938506781891, 16.04908273684337,
    16.35764934889634, 16.66964922287304, 16.985093187232053, 17.30399201960269,
    17.62635644741625, 17.95219714852476, 18.281524751807332, 18.614349837764564,
    18.95068293910138, 19.290534541298456, 19.633915083172692, 19.98083495742689,
    20.331304511189067, 20.685334046541502, 21.042933821039977, 21.404114048223256,
    21.76888489811322, 22.137256497705877, 22.50923893145328, 22.884842241736916,
    23.264076429332462, 23.6469514538663, 24.033477234264016, 24.42366364919083,
    24.817520537484558, 25.21505769858089, 25.61628489293138, 26.021211842414342,
    26.429848230738664, 26.842203703840827, 27.258287870275353, 27.678110301598522,
    28.10168053274597, 28.529008062403893, 28.96010235337422, 29.39497283293396,
    29.83362889318845, 30.276079891419332, 30.722335150426627, 31.172403958865512,
    31.62629557157785, 32.08401920991837, 32.54558406207592, 33.010999283389665,
    33.4802739966603, 33.953417292456834, 34.430438229418264, 34.911345834551085,
    35.39614910352207, 35.88485700094671, 36.37747846067349, 36.87402238606382,
    37.37449765026789, 37.87891309649659, 38.38727753828926, 38.89959975977785,
    39.41588851594697, 39.93615253289054, 40.460400508064545, 40.98864111053629,
    41.520882981230194, 42.05713473317016, 42.597404951718396, 43.141702194811224,
    43.6900349931913, 44.24241185063697, 44.798841244188324, 45.35933162437017,
    45.92389141541209, 46.49252901546552, 47.065252796817916, 47.64207110610409,
    48.22299226451468, 48.808024568002054, 49.3971762874833, 49.9904556690408,
    50.587870934119984, 51.189430279724725, 51.79514187861014, 52.40501387947288,
    53.0190544071392, 53.637271562750364, 54.259673423945976, 54.88626804504493,
    55.517063457223934, 56.15206766869424, 56.79128866487574, 57.43473440856916,
    58.08241284012621, 58.734331877617365, 59.39049941699807, 60.05092333227251,
    60.715611475655585, 61.38457167773311, 62.057811747619894, 62.7353394731159,
    63.417162620860914, 64.10328893648692, 64.79372614476921, 65.48848194977529,
    66.18756403501224, 66.89098006357258, 67.59873767827808, 68.31084450182222,
    69.02730813691093, 69.74813616640164, 70.47333615344107, 71.20291564160104,
    71.93688215501312, 72.67524319850172, 73.41800625771542, 74.16517879925733,
    74.9167682708136, 75.67278210128072, 76.43322770089146, 77.1981124613393,
    77.96744375590167, 78.74122893956174, 79.51947534912904, 80.30219030335869,
    81.08938110306934, 81.88105503125999, 82.67721935322541, 83.4778813166706,
    84.28304815182372, 85.09272707154808, 85.90692527145302, 86.72564993000343,
    87.54890820862819, 88.3767072518277, 89.2090541872801, 90.04595612594655,
    90.88742016217518, 91.73345337380438, 92.58406282226491, 93.43925555268066,
    94.29903859396902, 95.16341895893969, 96.03240364439274, 96.9059996312159,
    97.78421388448044, 98.6670533535366, 99.55452497210776
};

double signum(double x) { return x < 0 ? -1.0 : x == 0 ? 0.0 : 1.0; }

// fmod keeps the sign of its input, so negative results are shifted by 360. Example: −30 → 330,
// and 720 → 0.
double sanitizeDegrees(double degrees) {
  degrees = std::fmod(degrees, 360.0);
  return degrees < 0 ? degrees + 360.0 : degrees;
}

// Each output is the dot product of the vector with one row of m, so this computes m · v, with the
// vector acting as a column.
Vec3 multiply(const Vec3 &row, const Mat3 &m) {
  return {row[0] * m[0][0] + row[1] * m[0][1] + row[2] * m[0][2],
          row[0] * m[1][0] + row[1] * m[1][1] + row[2] * m[1][2],
          row[0] * m[2][0] + row[1] * m[2][1] + row[2] * m[2][2]};
}

// Maps 8-bit 0–255 to linear 0–100: 0 → 0 and 255 → 100. The low end is linear and the rest is the
// 2.4 power curve.
double linearized(int component) {
  const double normalized = component / 255.0;
  if (normalized <= 0.040449936) return normalized / 12.92 * 100.0;
  return std::pow((normalized + 0.055) / 1.055, 2.4) * 100.0;
}

// Rounds halves up and clamps, so linear values slightly outside 0–100 clip to 0 or 255 instead of
// wrapping.
int delinearized(double component) {
  const double normalized = component / 100.0;
  const double d = normalized <= 0.0031308 ? normalized * 12.92 : 1.055 * std::pow(normalized, 1.0 / 2.4) - 0.055;
  return int(std::clamp(roundHalfUp(d * 255.0), 0.0, 255.0));
}

// qRgb sets alpha to 255, so any colour produced here is never the value 0.
QRgb argbFromLinrgb(const Vec3 &linrgb) {
  return qRgb(delinearized(linrgb[0]), delinearized(linrgb[1]), delinearized(linrgb[2]));
}

constexpr double kLabE = 216.0 / 24389.0;
constexpr double kLabKappa = 24389.0 / 27.0;

// Cube root above the threshold and a straight line below it, which keeps near-black values
// finite.
double labF(double t) { return t > kLabE ? std::pow(t, 1.0 / 3.0) : (kLabKappa * t + 16) / 116; }

double labInvf(double ft) {
  const double ft3 = ft * ft * ft;
  return ft3 > kLabE ? ft3 : (116 * ft - 16) / kLabKappa;
}

// Constants of the fixed viewing conditions. n is the background's relative luminance, fl the
// luminance adaptation, rgbD the per-channel discount, and aw the white's achromatic response.
struct ViewingConditions {
  double n, aw, nbb, ncb, c, nc, fl, fLRoot, z;
  Vec3 rgbD;
};

// Background L* 50 and surround 2 give f = 0.8 + 0.2 = 1.0, so c = lerp(0.59, 0.69, (1.0 − 0.9) ×
// 10 = 1) = 0.69. Then n = yFromLstar(50) / 100 ≈ 0.184. The same nbb fills both nbb and ncb, and
// nc is f.
ViewingConditions makeDefaultConditions() {
  const Vec3 &xyz = kWhiteD65;
  const double adaptingLuminance = (200.0 / kPi) * yFromLstar(50.0) / 100.0;
  const double backgroundLstar = 50.0;
  const double surround = 2.0;
  const double rW = xyz[0] * 0.401288 + xyz[1] * 0.650173 + xyz[2] * -0.051461;
  const double gW = xyz[0] * -0.250268 + xyz[1] * 1.204414 + xyz[2] * 0.045854;
  const double bW = xyz[0] * -0.002079 + xyz[1] * 0.048952 + xyz[2] * 0.953127;
  const double f = 0.8 + surround / 10.0;
  const auto lerp = [](double a, double b, double t) { return (1.0 - t) * a + t * b; };
  const double c = f >= 0.9 ? lerp(0.59, 0.69, (f - 0.9) * 10.0) : lerp(0.525, 0.59, (f - 0.8) * 10.0);
  double d = f * (1.0 - (1.0 / 3.6) * std::exp((-adaptingLuminance - 42.0) / 92.0));
  // The degree of adaptation is clamped to 0–1 before it weights each channel's discount.
  d = d > 1.0 ? 1.0 : d < 0.0 ? 0.0 : d;
  const Vec3 rgbD{d * (100.0 / rW) + 1.0 - d, d * (100.0 / gW) + 1.0 - d, d * (100.0 / bW) + 1.0 - d};
  const double k = 1.0 / (5.0 * adaptingLuminance + 1.0);
  const double k4 = k * k * k * k;
  const double k4F = 1.0 - k4;
  const double fl = k4 * adaptingLuminance + 0.1 * k4F * k4F * std::cbrt(5.0 * adaptingLuminance);
  const double n = yFromLstar(backgroundLstar) / kWhiteD65[1];
  const double z = 1.48 + std::sqrt(n);
  const double nbb = 0.725 / std::pow(n, 0.2);
  const Vec3 factors{std::pow((fl * rgbD[0] * rW) / 100.0, 0.42), std::pow((fl * rgbD[1] * gW) / 100.0, 0.42),
                     std::pow((fl * rgbD[2] * bW) / 100.0, 0.42)};
  const Vec3 rgbA{(400.0 * factors[0]) / (factors[0] + 27.13), (400.0 * factors[1]) / (factors[1] + 27.13),
                  (400.0 * factors[2]) / (factors[2] + 27.13)};
  const double aw = (2.0 * rgbA[0] + rgbA[1] + 0.05 * rgbA[2]) * nbb;
  return {n, aw, nbb, nbb, c, f, fl, std::pow(fl, 0.25), z, rgbD};
}

// A function-local static, so the conditions are built once, on the first call, and that
// initialization is thread-safe.
const ViewingConditions &conditions() {
  static const ViewingConditions vc = makeDefaultConditions();
  return vc;
}

// The solver finds the sRGB colour of a hue and tone (Y) by Newton's method on J, and when
// the chroma asked lies outside the gamut, by bisecting the gamut's edge at that Y.
double chromaticAdaptation(double component) {
  const double af = std::pow(std::abs(component), 0.42);
  return signum(component) * 400.0 * af / (af + 27.13);
}

double inverseChromaticAdaptation(double adapted) {
  const double adaptedAbs = std::abs(adapted);
  // Undoes chromaticAdaptation. A base below zero is clamped to 0 before the power is applied.
  const double base = std::max(0.0, 27.13 * adaptedAbs / (400.0 - adaptedAbs));
  return signum(adapted) * std::pow(base, 1.0 / 0.42);
}

// Returns radians in (−π, π] without normalizing. Callers compare hues only through
// areInCyclicOrder, which normalizes the differences.
double hueOf(const Vec3 &linrgb) {
  const Vec3 scaled = multiply(linrgb, kScaledDiscountFromLinrgb);
  const double rA = chromaticAdaptation(scaled[0]);
  const double gA = chromaticAdaptation(scaled[1]);
  const double bA = chromaticAdaptation(scaled[2]);
  const double a = (11.0 * rA + -12.0 * gA + bA) / 11.0;
  const double b = (rA + gA - 2.0 * bA) / 9.0;
  return std::atan2(b, a);
}

// Adding 8π keeps the fmod input positive for angles above −8π, so the result lies in [0, 2π).
double sanitizeRadians(double angle) { return std::fmod(angle + kPi * 8, kPi * 2); }

// True when b comes before c going from a in the increasing direction. Example: a = 0, b = 1, c =
// 2 gives true, and a = 0, b = 2, c = 1 gives false.
bool areInCyclicOrder(double a, double b, double c) { return sanitizeRadians(b - a) < sanitizeRadians(c - a); }

Vec3 setCoordinate(const Vec3 &source, double coordinate, const Vec3 &target, int axis) {
  // The fraction along source→target where the chosen axis reaches the coordinate. Example: red 10
  // → 30 with a coordinate of 20 gives t = 0.5, the midpoint.
  const double t = (coordinate - source[axis]) / (target[axis] - source[axis]);
  return {source[0] + (target[0] - source[0]) * t, source[1] + (target[1] - source[1]) * t,
          source[2] + (target[2] - source[2]) * t};
}

bool isBounded(double x) { return 0.0 <= x && x <= 100.0; }

// The n-th of the 12 points where the plane of luminance y crosses an edge of the RGB cube,
// or {-1, -1, -1} when that edge does not reach it.
Vec3 nthVertex(double y, int n) {
  // n / 4 picks the free channel: 0–3 red, 4–7 green, 8–11 blue. The bits of n fix the other two
  // channels at 0 or 100. Example: n = 5, y = 50 fixes b = 0 and r = 100, so g = (50 − 21.26) /
  // 0.7152 ≈ 40.2, which is in bounds.
  const double kR = kYFromLinrgb[0], kG = kYFromLinrgb[1], kB = kYFromLinrgb[2];
  const double coordA = n % 4 <= 1 ? 0.0 : 100.0;
  const double coordB = n % 2 == 0 ? 0.0 : 100.0;
  if (n < 4) {
    const double g = coordA, b = coordB;
    const double r = (y - g * kG - b * kB) / kR;
    return isBounded(r) ? Vec3{r, g, b} : Vec3{-1.0, -1.0, -1.0};
  }
  if (n < 8) {
    const double b = coordA, r = coordB;
    const double g = (y - r * kR - b * kB) / kG;
    return isBounded(g) ? Vec3{r, g, b} : Vec3{-1.0, -1.0, -1.0};
  }
  const double r = coordA, g = coordB;
  const double b = (y - r * kR - g * kG) / kB;
  return isBounded(b) ? Vec3{r, g, b} : Vec3{-1.0, -1.0, -1.0};
}

// Walks the cross-section's vertices and keeps the two whose hues bracket targetHue. The first
// valid vertex seeds both ends, and the second is always taken because uncut is set. After that,
// only vertices lying between the ends in hue order narrow the bracket. When no vertex is valid,
// both ends stay at −1.
std::array<Vec3, 2> bisectToSegment(double y, double targetHue) {
  Vec3 left{-1.0, -1.0, -1.0};
  Vec3 right = left;
  double leftHue = 0.0, rightHue = 0.0;
  bool initialized = false;
  bool uncut = true;
  for (int n = 0; n < 12; ++n) {
    const Vec3 mid = nthVertex(y, n);
    if (mid[0] < 0) continue;
    const double midHue = hueOf(mid);
    if (!initialized) {
      left = right = mid;
      leftHue = rightHue = midHue;
      initialized = true;
      continue;
    }
    if (uncut || areInCyclicOrder(leftHue, midHue, rightHue)) {
      uncut = false;
      if (areInCyclicOrder(leftHue, targetHue, midHue)) {
        right = mid;
        rightHue = midHue;
      } else {
        left = mid;
        leftHue = midHue;
      }
    }
  }
  return {left, right};
}

// Like delinearized but without rounding or clamping, so the 0–255 position can be compared with
// the boundary planes between 8-bit values.
double trueDelinearized(double component) {
  const double normalized = component / 100.0;
  const double d = normalized <= 0.0031308 ? normalized * 12.92 : 1.055 * std::pow(normalized, 1.0 / 2.4) - 0.055;
  return d * 255.0;
}

// For each axis where the two ends differ, this bisects over the critical planes between them.
// There are 255 planes, so 8 steps reach adjacent planes. Example: ends at 10.3 and 20.7 give
// planes 9 and 21, and the first probe is plane 15. Only the left hue is tracked, because each
// probe is judged by whether the target lies between left and probe.
Vec3 bisectToLimit(double y, double targetHue) {
  auto [left, right] = bisectToSegment(y, targetHue);
  double leftHue = hueOf(left);
  for (int axis = 0; axis < 3; ++axis) {
    if (left[axis] == right[axis]) continue;
    int lPlane, rPlane;
    if (left[axis] < right[axis]) {
      // Subtracting 0.5 aligns the value with plane i, which lies at i + 0.5. floor or ceil then
      // picks the plane on the outer side of each end.
      lPlane = int(std::floor(trueDelinearized(left[axis]) - 0.5));
      rPlane = int(std::ceil(trueDelinearized(right[axis]) - 0.5));
    } else {
      lPlane = int(std::ceil(trueDelinearized(left[axis]) - 0.5));
      rPlane = int(std::floor(trueDelinearized(right[axis]) - 0.5));
    }
    for (int i = 0; i < 8 && std::abs(rPlane - lPlane) > 1; ++i) {
      const int mPlane = int(std::floor((lPlane + rPlane) / 2.0));
      const Vec3 mid = setCoordinate(left, kCriticalPlanes[size_t(mPlane)], right, axis);
      const double midHue = hueOf(mid);
      if (areInCyclicOrder(leftHue, targetHue, midHue)) {
        right = mid;
        rPlane = mPlane;
      } else {
        left = mid;
        leftHue = midHue;
        lPlane = mPlane;
      }
    }
  }
  return {(left[0] + right[0]) / 2, (left[1] + right[1]) / 2, (left[2] + right[2]) / 2};
}

// 0 when no in-gamut colour has that hue, chroma and luminance.
QRgb findResultByJ(double hueRadians, double chroma, double y) {
  const ViewingConditions &vc = conditions();
  double j = std::sqrt(y) * 11.0;
  const double tInnerCoeff = 1 / std::pow(1.64 - std::pow(0.29, vc.n), 0.73);
  const double eHue = 0.25 * (std::cos(hueRadians + 2.0) + 3.8);
  const double p1 = eHue * (50000.0 / 13.0) * vc.nc * vc.ncb;
  const double hSin = std::sin(hueRadians);
  const double hCos = std::cos(hueRadians);
  for (int round = 0; round < 5; ++round) {
    const double jNormalized = j / 100.0;
    // Alpha is forced to 0 for zero chroma or zero J, which avoids dividing by √0.
    const double alpha = chroma == 0.0 || j == 0.0 ? 0.0 : chroma / std::sqrt(jNormalized);
    const double t = std::pow(alpha * tInnerCoeff, 1.0 / 0.9);
    const double ac = vc.aw * std::pow(jNormalized, 1.0 / vc.c / vc.z);
    const double p2 = ac / vc.nbb;
    const double gamma = 23.0 * (p2 + 0.305) * t / (23.0 * p1 + 11 * t * hCos + 108.0 * t * hSin);
    const double a = gamma * hCos;
    const double b = gamma * hSin;
    const double rA = (460.0 * p2 + 451.0 * a + 288.0 * b) / 1403.0;
    const double gA = (460.0 * p2 - 891.0 * a - 261.0 * b) / 1403.0;
    const double bA = (460.0 * p2 - 220.0 * a - 6300.0 * b) / 1403.0;
    const Vec3 scaled{inverseChromaticAdaptation(rA), inverseChromaticAdaptation(gA), inverseChromaticAdaptation(bA)};
    const Vec3 linrgb = multiply(scaled, kLinrgbFromScaledDiscount);
    // A negative linear channel means the colour is outside the gamut at this J, so the solver
    // gives up at once.
    if (linrgb[0] < 0 || linrgb[1] < 0 || linrgb[2] < 0) return 0;
    const double fnj = kYFromLinrgb[0] * linrgb[0] + kYFromLinrgb[1] * linrgb[1] + kYFromLinrgb[2] * linrgb[2];
    if (fnj <= 0) return 0;
    if (round == 4 || std::abs(fnj - y) < 0.002) {
      if (linrgb[0] > 100.01 || linrgb[1] > 100.01 || linrgb[2] > 100.01) return 0;
      return argbFromLinrgb(linrgb);
    }
    // Luminance grows roughly with J², so dY/dJ ≈ 2Y / J. This Newton step divides the luminance
    // error by that slope.
    j = j - (fnj - y) * j / (2 * fnj);
  }
  return 0;
}

// A grey with all three channels set to the tone's 8-bit value.
QRgb argbFromLstar(double lstar) {
  const int component = delinearized(yFromLstar(lstar));
  return qRgb(component, component, component);
}

}  // namespace

// std::round sends halves away from zero, and this moves negative halves back up. Example: 2.5 →
// 3, and −2.5 → round −3, difference 0.5 → −2.
double roundHalfUp(double x) {
  const double r = std::round(x);
  return x - r == 0.5 ? r + 1 : r;
}

// L* 50 → about 18.42, and L* 100 → 100.
double yFromLstar(double lstar) { return 100.0 * labInvf((lstar + 16.0) / 116.0); }

double lstarFromY(double y) { return labF(y / 100.0) * 116.0 - 16.0; }

// Alpha is ignored. Tone comes from luminance alone, independent of the viewing conditions. Black
// gives a = b = 0, so hue is atan2(0, 0) = 0, and J and chroma are both 0.
Hct hctOf(QRgb argb) {
  const ViewingConditions &vc = conditions();
  const double redL = linearized(qRed(argb));
  const double greenL = linearized(qGreen(argb));
  const double blueL = linearized(qBlue(argb));
  const double x = 0.41233895 * redL + 0.35762064 * greenL + 0.18051042 * blueL;
  const double y = 0.2126 * redL + 0.7152 * greenL + 0.0722 * blueL;
  const double z = 0.01932141 * redL + 0.11916382 * greenL + 0.95034478 * blueL;
  const double rC = 0.401288 * x + 0.650173 * y - 0.051461 * z;
  const double gC = -0.250268 * x + 1.204414 * y + 0.045854 * z;
  const double bC = -0.002079 * x + 0.048952 * y + 0.953127 * z;
  const double rD = vc.rgbD[0] * rC;
  const double gD = vc.rgbD[1] * gC;
  const double bD = vc.rgbD[2] * bC;
  const double rAF = std::pow((vc.fl * std::abs(rD)) / 100.0, 0.42);
  const double gAF = std::pow((vc.fl * std::abs(gD)) / 100.0, 0.42);
  const double bAF = std::pow((vc.fl * std::abs(bD)) / 100.0, 0.42);
  const double rA = (signum(rD) * 400.0 * rAF) / (rAF + 27.13);
  const double gA = (signum(gD) * 400.0 * gAF) / (gAF + 27.13);
  const double bA = (signum(bD) * 400.0 * bAF) / (bAF + 27.13);
  const double a = (11.0 * rA + -12.0 * gA + bA) / 11.0;
  const double b = (rA + gA - 2.0 * bA) / 9.0;
  const double u = (20.0 * rA + 20.0 * gA + 21.0 * bA) / 20.0;
  const double p2 = (40.0 * rA + 20.0 * gA + bA) / 20.0;
  const double hue = sanitizeDegrees((std::atan2(b, a) * 180.0) / kPi);
  const double ac = p2 * vc.nbb;
  const double j = 100.0 * std::pow(ac / vc.aw, vc.c * vc.z);
  const double huePrime = hue < 20.14 ? hue + 360 : hue;
  const double eHue = 0.25 * (std::cos((huePrime * kPi) / 180.0 + 2.0) + 3.8);
  const double p1 = (50000.0 / 13.0) * eHue * vc.nc * vc.ncb;
  const double t = (p1 * std::sqrt(a * a + b * b)) / (u + 0.305);
  const double alpha = std::pow(t, 0.9) * std::pow(1.64 - std::pow(0.29, vc.n), 0.73);
  const double chroma = alpha * std::sqrt(j / 100.0);
  const double lumY = redL * 0.2126 + greenL * 0.7152 + blueL * 0.0722;
  return {hue, chroma, 116.0 * labF(lumY / 100.0) - 16.0};
}

QRgb hctToArgb(double hue, double chroma, double tone) {
  // Near-zero chroma and tones at the ends become greys, and the hue is ignored. Tone 0 gives
  // black.
  if (chroma < 0.0001 || tone < 0.0001 || tone > 99.9999) return argbFromLstar(tone);
  // The hue is sanitized first, so −30 and 330 give the same colour.
  const double hueRadians = sanitizeDegrees(hue) / 180 * kPi;
  const double y = yFromLstar(tone);
  const QRgb exact = findResultByJ(hueRadians, chroma, y);
  if (exact != 0) return exact;
  // When no colour has the requested chroma, this returns the point on the gamut edge at the
  // tone's luminance in that hue's direction. The result keeps the hue and tone, but with less
  // chroma.
  return argbFromLinrgb(bisectToLimit(y, hueRadians));
}

}  // namespace velun::ui::material
